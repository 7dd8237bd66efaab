// Zeroes a stretch of the input for clear --wipe: on a block device the
// kernel's BLKZEROOUT (which the device may do by discarding or by a write
// of zeros of its own), else zeros written through the source, then synced.
#pragma once

#include <cstdint>
#include <string>

#include "tools/rawdump/image/byte_source.h"

// Says how it was done: "by the device (BLKZEROOUT)" or "by writing zeros".
std::string ZeroRange(ByteSource &Input, uint64_t Offset, uint64_t Length);
