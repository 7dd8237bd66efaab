/*
 * Runs one CRC-32 over the image's DumpSize bytes in order, at most 1 MiB at a time, and puts size
 * and checksum into a line of text.
 */
#include "tools/rawdump/machine/dump_identity.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

std::string DumpIdentity(const DumpImage &Image, const ByteView &View, Progress &Meter) {
  const uint64_t Size = Image.Header->DumpSize;
  std::vector<uint8_t> Chunk(std::min<uint64_t>(Size, 1 << 20));
  uLong Crc = crc32(0, nullptr, 0);
  for (uint64_t Offset = 0; Offset < Size;) {
    // An image of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    const auto Piece = std::span(Chunk).first(std::min<uint64_t>(Size - Offset, Chunk.size()));
    View.ReadInto(Offset, Piece);
    Crc = crc32(Crc, Piece.data(), static_cast<uInt>(Piece.size()));
    Offset += Piece.size();
    Meter.Advance(Piece.size());
  }
  return fmt::format("raw image of {:#x} bytes, CRC-32 {:#010x}\n", Size, Crc);
}
