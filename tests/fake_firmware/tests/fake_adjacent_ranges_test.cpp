// The fake's adjacent host ranges: one block of real pages, one descriptor
// per piece, each starting where the one before ends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

TEST(FakeAdjacentRangesTest, PiecesOfOneBlockFollowEachOtherInTheMap) {
  FakeFirmware Fw;
  const EFI_PHYSICAL_ADDRESS Start = Fw.AddAdjacentHostRanges(
      EfiConventionalMemory, {2, 0, 3},
      [](UINT64 PageIndex, uint8_t *Bytes) { std::memset(Bytes, int(PageIndex + 1), 4096); });
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  ASSERT_EQ(Fw.BootServices()->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
            EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, 3u * 48);
  std::vector<uint8_t> Map(Size);
  ASSERT_EQ(
      Fw.BootServices()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()),
                                      &Key, &DescriptorSize, &Version),
      EFI_SUCCESS);
  const UINT64 Pages[] = {2, 0, 3};
  const UINT64 Offsets[] = {0, 2, 2};
  for (size_t Index = 0; Index < 3; ++Index) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    std::memcpy(&Descriptor, Map.data() + Index * DescriptorSize, sizeof(Descriptor));
    EXPECT_EQ(Descriptor.PhysicalStart, Start + Offsets[Index] * 4096) << Index;
    EXPECT_EQ(Descriptor.NumberOfPages, Pages[Index]) << Index;
  }
  // The block's pages are real and filled in order.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(Start)[4 * 4096 + 17], 5);
}

}  // namespace
