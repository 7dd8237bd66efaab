// Finds the dump image in the input: the input itself when it is a partition
// (image or device), or the dump partition of a whole GPT disk, found by its
// type GUID (the first match) or chosen by its entry number.
#pragma once

#include <cstdint>
#include <optional>

#include "tools/rawdump/byte_view.h"

struct GptPartition {
  uint32_t Number;  // 1-based, as partitioning tools count entries
  uint32_t BlockSize;
  uint64_t FirstLba;
  uint64_t LastLba;
};

struct DumpLocation {
  ByteView Image;
  std::optional<GptPartition> Partition;  // empty when the input is the partition
};

// Throws RawdumpError when a disk's GPT is broken, holds no dump partition, or
// has no entry Number; a partition number with no GPT at all is an error too.
DumpLocation LocateDump(const ByteSource &Input, std::optional<uint32_t> Number);
