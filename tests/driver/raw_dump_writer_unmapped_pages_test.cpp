// Pages that the memory map lists but the page tables leave unmapped (a
// NULL-page trap, stack and heap guard pages) are neither read nor dumped:
// reading them faults, and the dump would never end. The fake's such pages
// fault as the real ones do. The trailer still lists their descriptor.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "format/raw_dump_trailer.h"
#include "tests/driver/raw_dump_writer_fixture.h"

namespace raw_dump_test {
namespace {

using Runs = std::vector<std::pair<UINT64, UINT64>>;  // first page, pages

struct UnmappedCase {
  const char *Name;
  UINT64 Pages;
  Runs Unmapped;
  Runs Dumped;  // the sections the range leaves
  UINT32 Levels = 4;
};

class UnmappedPagesTest : public RawDumpWriterTest,
                          public ::testing::WithParamInterface<UnmappedCase> {};

TEST_P(UnmappedPagesTest, AreLeftOutOfTheImage) {
  const UnmappedCase &Case = GetParam();
  Firmware.SetPagingLevels(Case.Levels);
  const auto Before = AddRange(EfiConventionalMemory, 2);
  const auto Tested =
      Firmware.AddRangeWithUnmappedPages(EfiBootServicesData, Case.Pages, Case.Unmapped);
  const auto After = AddRange(EfiRuntimeServicesData, 1);

  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  std::vector<ExpectedSection> Sections = {Range(Before, 2)};
  for (const auto &[First, Pages] : Case.Dumped) {
    Sections.push_back(Range(Tested + First * Page, Pages));
  }
  Sections.push_back(Range(After, 1));
  ExpectImage(0, Sections);

  // The trailer holds the map as it was: the tested descriptor whole.
  const uint64_t Records = HeaderBytes + RecordBytes * Sections.size();
  const std::vector<uint8_t> Image = Disk->Read(0, Records);
  const uint64_t DumpSize = Le(Image, 36, 8);
  const std::vector<uint8_t> Trailer = Disk->Read(DumpSize, 48 + 3 * 32);
  RawDumpTrailer Fields{};
  ASSERT_EQ(
      CheckRawDumpTrailer(Image.data(), Image.size(), Trailer.data(), Trailer.size(), &Fields),
      RawDumpTrailerVerdict::Valid);
  const RawDumpTrailerDescriptor Listed = RawDumpTrailerDescriptorAt(Trailer.data(), 1);
  EXPECT_EQ(Listed.PhysicalStart, Tested);
  EXPECT_EQ(Listed.NumberOfPages, Case.Pages);
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnmappedPagesTest,
    ::testing::Values(
        UnmappedCase{.Name = "FirstPage", .Pages = 8, .Unmapped = {{0, 1}}, .Dumped = {{1, 7}}},
        UnmappedCase{.Name = "LastPage", .Pages = 8, .Unmapped = {{7, 1}}, .Dumped = {{0, 7}}},
        UnmappedCase{.Name = "GuardPagesInside",
                     .Pages = 10,
                     .Unmapped = {{2, 1}, {6, 2}},
                     .Dumped = {{0, 2}, {3, 3}, {8, 2}}},
        UnmappedCase{.Name = "Everything", .Pages = 3, .Unmapped = {{0, 3}}, .Dumped = {}},
        UnmappedCase{.Name = "FiveLevels",
                     .Pages = 6,
                     .Unmapped = {{1, 1}, {4, 1}},
                     .Dumped = {{0, 1}, {2, 2}, {5, 1}},
                     .Levels = 5}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Spans the tables leave unmapped at the 1 GiB and the 2 MiB levels: the
// walk steps over them whole, and the ranges around them stay.
TEST_F(RawDumpWriterTest, LargeUnmappedSpansAreLeftOutAtTheirLevel) {
  constexpr UINT64 GiB = 1ULL << 30;
  constexpr UINT64 Base = 4 * GiB;
  MakePartition(4 * GiB);
  Firmware.AddVirtualRange(EfiConventionalMemory, Base, 3 * GiB / Page);
  Firmware.UnmapPages(Base + GiB, GiB / Page);
  Firmware.UnmapPages(Base + 2 * GiB + (4 << 20), (2 << 20) / Page);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {VirtualRange(Base, GiB / Page), VirtualRange(Base + 2 * GiB, (4 << 20) / Page),
                  VirtualRange(Base + 2 * GiB + (6 << 20), (GiB - (6 << 20)) / Page)});
  ExpectPoolClean();
}

TEST_F(RawDumpWriterTest, WithPagingOffEveryPageIsDumped) {
  Firmware.SetPagingEnabled(false);
  Firmware.AddVirtualRange(EfiConventionalMemory, 0x100000, 16);
  Firmware.UnmapPages(0x104000, 2);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImage(0, {VirtualRange(0x100000, 16)});
}

// Pages unmapped after the ranges were collected (a guarded allocation in
// the disk stack, say) are not read either: their place holds zeroes, so
// the image keeps the layout its records promise.
TEST_F(RawDumpWriterTest, PagesUnmappedDuringTheDumpAreWrittenAsZeroes) {
  const auto A = AddRange(EfiConventionalMemory, 4);
  const std::vector<uint8_t> Before = Range(A, 4).Data;
  // The first write clears the older header; by then the records are fixed.
  Firmware.AtCall("WriteDisk", 1, [&] { Firmware.UnmapPages(A + Page, 2); });
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  std::vector<uint8_t> Expected = Before;
  std::fill(Expected.begin() + Page, Expected.begin() + 3 * Page, 0);
  ExpectImage(0, {{1, 4 * Page, A, 0, Expected}});
  ExpectPoolClean();
}

}  // namespace
}  // namespace raw_dump_test
