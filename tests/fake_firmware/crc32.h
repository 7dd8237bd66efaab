// The CRC-32 of GPT headers and entry arrays (the IEEE polynomial, reflected).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32(const uint8_t *Bytes, size_t Length);
