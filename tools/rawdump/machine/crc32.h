// CRC-32 as zlib's crc32() gives it (gzip's polynomial, inverted in and out),
// a chunk at a time; where the CPU has carry-less multiply it folds 64 bytes
// a step, about three times zlib 1.2's speed, so the identity costs the
// collect little beyond its read.
#pragma once

#include <cstdint>
#include <span>

uint32_t Crc32(uint32_t Crc, std::span<const uint8_t> Bytes);
