// The identity's CRC-32 is zlib's, byte for byte: any length about the 64- and
// 16-byte steps, any alignment, continued from any CRC.
#include "tools/rawdump/machine/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Crc32Test, EqualsZlibsForEveryLengthAlignmentAndStart) {
  std::vector<uint8_t> Bytes(70000);
  uint32_t State = 1;
  for (uint8_t &Byte : Bytes) {
    State = State * 1103515245 + 12345;
    Byte = static_cast<uint8_t>(State >> 16);
  }
  for (const size_t Length :
       {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 4096, 65537}) {
    for (const size_t Offset : {0, 1, 7}) {
      for (const uint32_t Start : {0u, 0xffffffffu, 0x2144df1cu}) {
        SCOPED_TRACE(testing::Message() << Length << " bytes at " << Offset << " from " << Start);
        const std::span<const uint8_t> Piece(Bytes.data() + Offset, Length);
        EXPECT_EQ(Crc32(Start, Piece), crc32_z(Start, Piece.data(), Piece.size()));
      }
    }
  }
}

}  // namespace
