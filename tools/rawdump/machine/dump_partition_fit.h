// The image this machine would write and the dump partitions that could
// receive it: what check prints and the readiness view weighs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/memory_estimate.h"

// The kernel's map calls the firmware's runtime code and data reserved,
// though the driver dumps them, and merges neighbouring descriptors that the
// driver writes as sections of their own.
inline constexpr uint64_t DumpPartitionMarginBytes = 64ull << 20;

struct ImageEstimate {
  MemoryEstimate Memory;
  uint32_t Sections = 0;
  uint64_t ImageBytes = 0;
  uint64_t NeededBytes = 0;  // with the margin
};

// Throws RawdumpError naming the memory map's file that cannot be read.
ImageEstimate EstimateImage(const Machine &Machine);

struct FoundPartition {
  std::string Disk;
  std::optional<uint32_t> Number;  // empty when the disk holds no GPT and is taken as the partition
  uint64_t Size;
};

std::string WhereText(const FoundPartition &Partition);

// The dump partition of the disk named, or of every disk of the machine when
// none is; throws RawdumpError when there is none, naming why each disk was
// passed over.
std::vector<FoundPartition> FindDumpPartitions(const std::string &Named, const Machine &Machine);
