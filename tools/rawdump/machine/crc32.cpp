#include "tools/rawdump/machine/crc32.h"

#include <isa-l/crc.h>

uint32_t Crc32(uint32_t Crc, std::span<const uint8_t> Bytes) {
  return crc32_gzip_refl(Crc, Bytes.data(), Bytes.size());
}
