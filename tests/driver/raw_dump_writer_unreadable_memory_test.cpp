// Memory that faults when read is left out of the dump: a dump that touched
// it would never complete. The fake's pages for it fault as the real ones do.
#include <gtest/gtest.h>

#include <string>

#include "tests/driver/raw_dump_writer_fixture.h"

namespace raw_dump_test {
namespace {

struct DescriptorCase {
  const char *Name;
  UINT32 Type;
  UINT64 Attribute;
  bool Dumped;
};

class UnreadableMemoryTest : public RawDumpWriterTest,
                             public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(UnreadableMemoryTest, IsNeitherRecordedNorRead) {
  const DescriptorCase &Case = GetParam();
  const auto Before = AddRange(EfiConventionalMemory, 2);
  EFI_PHYSICAL_ADDRESS Tested = 0;
  if (Case.Dumped) {
    Tested = AddRange(Case.Type, 3);
    Firmware.SetAttribute(Tested, Case.Attribute);
  } else {
    Tested = Firmware.AddInaccessibleRange(Case.Type, 3, Case.Attribute);
  }
  const auto After = AddRange(EfiBootServicesData, 1);

  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  if (Case.Dumped) {
    ExpectImage(0, {Range(Before, 2), Range(Tested, 3), Range(After, 1)});
  } else {
    // Not merged with its neighbours either: they go out on their own.
    ExpectImage(0, {Range(Before, 2), Range(After, 1)});
  }
  ExpectPoolClean();
}

constexpr UINT64 CacheModes = 0xF;  // UC | WC | WT | WB, as OVMF marks RAM
constexpr UINT64 Runtime = 0x8000000000000000;

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableMemoryTest,
    ::testing::Values(
        DescriptorCase{"Unaccepted", 15, CacheModes, false},
        DescriptorCase{"ReadProtected", 7, CacheModes | 0x2000, false},
        DescriptorCase{"ReadProtectedRuntimeCode", 5, Runtime | CacheModes | 0x2000, false},
        DescriptorCase{"ExecuteProtected", 7, CacheModes | 0x4000, true},
        DescriptorCase{"ReadOnly", 5, Runtime | CacheModes | 0x20000, true},
        DescriptorCase{"WriteProtectCacheMode", 6, Runtime | CacheModes | 0x1000, true},
        DescriptorCase{"ExecuteProtectedAndReadOnly", 9, 0x4000 | 0x20000, true},
        DescriptorCase{"SpecificPurpose", 7, CacheModes | 0x40000, true},
        DescriptorCase{"NonVolatile", 14, CacheModes | 0x8000, true},
        DescriptorCase{"NoAttributes", 4, 0, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace raw_dump_test
