// The raw dump image read back from a partition, checked against every
// structural rule of its layout.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "format/raw_dump_format.h"
#include "tests/qemu/checker/partition_file.h"

// A copy of a packed field, which may not be bound to a reference (as
// formatting functions would) where it lies unaligned.
template <typename T>
constexpr T Unpacked(T Value) {
  return Value;
}

struct DumpImage {
  RawDumpHeader Header;
  std::vector<RawDumpSection> Sections;
};

// The image, or the first rule it breaks, said with the offset it was found at.
std::variant<DumpImage, std::string> ReadDumpImage(PartitionFile &Partition);

// The section of type 1 holding [Address, Address + Count), or null.
const RawDumpSection *FindMemoryRange(const DumpImage &Image, std::uint64_t Address,
                                      std::uint64_t Count);
