/*
 * Computes a CRC-32 byte by byte with a table built at compile time.
 */
#include "tools/rawdump/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> Table{};
  for (uint32_t Index = 0; Index < 256; ++Index) {
    uint32_t Value = Index;
    for (int Bit = 0; Bit < 8; ++Bit) {
      Value = (Value & 1) != 0 ? 0xEDB88320u ^ (Value >> 1) : Value >> 1;
    }
    Table[Index] = Value;
  }
  return Table;
}

constexpr std::array<uint32_t, 256> Table = MakeTable();

}  // namespace

uint32_t Crc32Update(uint32_t Crc, std::span<const uint8_t> Bytes) {
  // Undoes the inversion that ended the previous call, so data fed in pieces gives the same CRC as
  // in one run. A first Crc of 0 becomes all ones.
  Crc = ~Crc;
  for (uint8_t Byte : Bytes) {
    Crc = Table[(Crc ^ Byte) & 0xFF] ^ (Crc >> 8);
  }
  return ~Crc;
}
