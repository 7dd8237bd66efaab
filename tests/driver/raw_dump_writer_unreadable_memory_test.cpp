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
        DescriptorCase{.Name = "Unaccepted", .Type = 15, .Attribute = CacheModes, .Dumped = false},
        DescriptorCase{
            .Name = "ReadProtected", .Type = 7, .Attribute = CacheModes | 0x2000, .Dumped = false},
        DescriptorCase{.Name = "ReadProtectedRuntimeCode",
                       .Type = 5,
                       .Attribute = Runtime | CacheModes | 0x2000,
                       .Dumped = false},
        DescriptorCase{.Name = "ExecuteProtected",
                       .Type = 7,
                       .Attribute = CacheModes | 0x4000,
                       .Dumped = true},
        DescriptorCase{.Name = "ReadOnly",
                       .Type = 5,
                       .Attribute = Runtime | CacheModes | 0x20000,
                       .Dumped = true},
        DescriptorCase{.Name = "WriteProtectCacheMode",
                       .Type = 6,
                       .Attribute = Runtime | CacheModes | 0x1000,
                       .Dumped = true},
        DescriptorCase{.Name = "ExecuteProtectedAndReadOnly",
                       .Type = 9,
                       .Attribute = 0x4000 | 0x20000,
                       .Dumped = true},
        DescriptorCase{.Name = "SpecificPurpose",
                       .Type = 7,
                       .Attribute = CacheModes | 0x40000,
                       .Dumped = true},
        DescriptorCase{
            .Name = "NonVolatile", .Type = 14, .Attribute = CacheModes | 0x8000, .Dumped = true},
        DescriptorCase{.Name = "NoAttributes", .Type = 4, .Attribute = 0, .Dumped = true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace raw_dump_test
