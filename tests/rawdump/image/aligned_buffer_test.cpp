// The buffer the large reads and writes go through starts on a page, and
// every byte of the size asked for is its own, whatever that size.
#include "tools/rawdump/image/aligned_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

TEST(AlignedBufferTest, StartsOnAPageAndHoldsEveryByteAsked) {
  for (const size_t Size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{(1 << 20) + 17}}) {
    AlignedBuffer Buffer(Size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Buffer.data()) % 4096, 0u) << Size;
    ASSERT_EQ(Buffer.Span().size(), Size);
    // Under the sanitizers a byte beyond what was allocated fails here.
    std::fill(Buffer.Span().begin(), Buffer.Span().end(), uint8_t{0xA5});
    EXPECT_EQ(Buffer.First(Size - 1).size(), Size - 1);
    EXPECT_EQ(Buffer.data()[Size - 1], 0xA5) << Size;
  }
}

}  // namespace
