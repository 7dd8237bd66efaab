// CRC-32 as zlib's crc32() gives it (gzip's polynomial, inverted in and out),
// a chunk at a time, by ISA-L: it folds with carry-less multiply where the
// CPU has it, about three times zlib 1.2's speed, so the identity costs the
// collect little beyond its read. Every saved identity is this CRC.
#pragma once

#include <cstdint>
#include <span>

uint32_t Crc32(uint32_t Crc, std::span<const uint8_t> Bytes);
