// Finds images on a disk whose partition table is beyond use: the dump
// partitions that the table's entries name, read as the driver reads them
// (the header at LBA 1, or the backup, with no CRC checked), and every block
// boundary that starts with the image's signature.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/rawdump/image/byte_view.h"

// The step of the signature search: the smallest block a disk has.
inline constexpr uint64_t ScanBlockSize = 512;

struct ScanCandidate {
  uint64_t Offset;                   // of the image in the disk: what --offset takes
  std::vector<std::string> FoundBy;  // each way that led to it
};

// By ascending offset, each offset once; Scanned is told of each stretch searched.
std::vector<ScanCandidate> ScanForImages(const ByteView &Disk,
                                         const std::function<void(uint64_t Bytes)> &Scanned);
