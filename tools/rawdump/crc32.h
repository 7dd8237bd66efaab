// The CRC-32 that GPT headers and entry arrays carry (IEEE 802.3, reflected).
#pragma once

#include <cstdint>
#include <span>

// Continues a running CRC: start with Crc32Update(0, first), then feed the rest.
uint32_t Crc32Update(uint32_t Crc, std::span<const uint8_t> Bytes);
