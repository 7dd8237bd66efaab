/*
 * Computes the checksum bit by bit, without a table; an empty input gives 0.
 */
#include "tests/fake_firmware/crc32.h"

uint32_t Crc32(const uint8_t *Bytes, size_t Length) {
  uint32_t Crc = 0xFFFFFFFF;
  for (size_t Index = 0; Index < Length; ++Index) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; ++Bit) {
      // The mask is all ones when the low bit is set, else zero.
      Crc = (Crc >> 1) ^ (0xEDB88320 & (0u - (Crc & 1)));
    }
  }
  return ~Crc;
}
