// Finds the dump image in the input: the input itself when it is a partition
// (image or device), the dump partition of a whole GPT disk, found by its
// type GUID (the first match) or chosen by its entry number, or the bytes
// from a given offset of the input, for a disk whose table is beyond use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/image/byte_view.h"

struct GptPartition {
  uint32_t Number;  // 1-based, as partitioning tools count entries
  uint32_t BlockSize;
  uint64_t FirstLba;
  uint64_t LastLba;
  std::string Type;  // the entry's type GUID, as partitioning tools print it
  bool OfDumpType = false;
};

struct DumpLocation {
  ByteView Image;
  std::optional<GptPartition> Partition;  // empty when the input is the partition
  // Said on stderr and in JSON: the backup GPT stood in for a broken primary;
  // what each of several dump partitions holds, and which one was read.
  std::vector<std::string> Notices;
};

// Throws RawdumpError when a disk's GPT is broken (or lost from a disk whose
// protective MBR says it has one), holds no dump partition, or has no entry
// Number; a partition number with no GPT at all is an error too, and so is an
// Offset past the input's end. Of several dump partitions, the first that
// holds a valid image is taken, else the first.
DumpLocation LocateDump(const ByteSource &Source, std::optional<uint32_t> Number,
                        std::optional<uint64_t> Offset);

// Where the image lies, for messages: "" for the input itself,
// "GPT partition 2 at disk offset 0xc800", or "disk offset 0x1000".
std::string PlaceText(const DumpLocation &Location);

// Which image of the input a message concerns, when the input holds more than
// it: "GPT partition 2: ", "disk offset 0x1000: " or "".
std::string WherePrefix(const DumpLocation &Location);
