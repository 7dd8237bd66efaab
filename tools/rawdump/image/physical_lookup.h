// Maps physical addresses to the image bytes that hold them, across ranges.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/rawdump/image/dump_image.h"

struct ImagePiece {
  uint64_t Offset;  // in the image
  uint64_t Length;
};

// The pieces of a valid image that hold [Address, Address + Length), in
// address order. Throws RawdumpError naming the parts that the ranges hold and those they do not.
std::vector<ImagePiece> LocatePhysical(const DumpImage &Image, uint64_t Address, uint64_t Length);
