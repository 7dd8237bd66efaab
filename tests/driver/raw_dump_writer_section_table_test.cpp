// The section table goes out a page of records at a time: a table of n
// records costs n / 64 writes, rounded up, and the image is unchanged.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/driver/raw_dump_writer_fixture.h"

namespace raw_dump_test {
namespace {

struct TableCase {
  const char *Name;
  unsigned Ranges;
  bool WithContext;
  // Offset and length of each record write, in order.
  std::vector<std::pair<uint64_t, uint64_t>> RecordWrites;
};

class SectionTableTest : public RawDumpWriterTest,
                         public ::testing::WithParamInterface<TableCase> {};

TEST_P(SectionTableTest, RecordsGoOutAPageAtATime) {
  const TableCase &Case = GetParam();
  // Not dumped: the map is never empty, as firmware's never is.
  Firmware.AddVirtualRange(EfiReservedMemoryType, 0, 1);
  std::vector<ExpectedSection> Sections;
  for (unsigned Index = 0; Index < Case.Ranges; ++Index) {
    // Apart in memory, so that each range's data is a write of its own.
    const EFI_PHYSICAL_ADDRESS Base = 0x100000000 + EFI_PHYSICAL_ADDRESS{Index} * 2 * Page;
    Firmware.AddVirtualRange(EfiConventionalMemory, Base, 1);
    Sections.push_back(VirtualRange(Base, 1));
  }
  const std::vector<uint8_t> Variable = ContextVariable(2, 2);
  if (Case.WithContext) {
    PutContext(Variable);
    Sections.push_back(Context(Variable, 2));
  }
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);

  const auto Writes = ImageWrites(Le(HeaderBytesOnDisk(), 36, 8));
  const size_t Records = Case.RecordWrites.size();
  const size_t DataWrites = Case.Ranges + (Case.WithContext ? 1 : 0);
  ASSERT_EQ(Writes.size(), 1 + Records + DataWrites + 1);
  // The old header is zeroed on its own, first.
  EXPECT_EQ(Writes[0].Offset, 0u);
  EXPECT_EQ(Writes[0].Length, 56u);
  for (size_t Index = 0; Index < Records; ++Index) {
    EXPECT_EQ(Writes[1 + Index].Offset, Case.RecordWrites[Index].first) << "record write " << Index;
    EXPECT_EQ(Writes[1 + Index].Length, Case.RecordWrites[Index].second)
        << "record write " << Index;
  }
  EXPECT_EQ(Writes.back().Offset, 0u) << "the header goes last";
  EXPECT_EQ(Writes.back().Length, 56u);
  ExpectImage(0, Sections);
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectionTableTest,
    ::testing::Values(
        TableCase{.Name = "NoRecords", .Ranges = 0, .WithContext = false, .RecordWrites = {}},
        TableCase{
            .Name = "OneRecord", .Ranges = 0, .WithContext = true, .RecordWrites = {{0x38, 0x40}}},
        TableCase{.Name = "ThreeRecords",
                  .Ranges = 2,
                  .WithContext = true,
                  .RecordWrites = {{0x38, 0xC0}}},
        TableCase{.Name = "ExactlyAPage",
                  .Ranges = 63,
                  .WithContext = true,
                  .RecordWrites = {{0x38, 0x1000}}},
        // The context record takes a slot a range record held.
        TableCase{.Name = "ContextRecordStartsTheSecondPage",
                  .Ranges = 64,
                  .WithContext = true,
                  .RecordWrites = {{0x38, 0x1000}, {0x1038, 0x40}}},
        TableCase{.Name = "AsOnOvmfsMap",
                  .Ranges = 130,
                  .WithContext = true,
                  .RecordWrites = {{0x38, 0x1000}, {0x1038, 0x1000}, {0x2038, 0xC0}}},
        TableCase{.Name = "RangesOnlyTwoFullPages",
                  .Ranges = 128,
                  .WithContext = false,
                  .RecordWrites = {{0x38, 0x1000}, {0x1038, 0x1000}}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct PageFailureCase {
  const char *Name;
  unsigned FailingWrite;  // WriteDisk call of the dump: 1 zeroes the old header, 2 the trailer
};

class RecordPageFailureTest : public RawDumpWriterTest,
                              public ::testing::WithParamInterface<PageFailureCase> {};

// Any page of the table that does not reach the disk ends the dump there:
// a header written over it would vouch for records that are not there.
TEST_P(RecordPageFailureTest, EndsTheDumpWithoutAHeader) {
  for (unsigned Index = 0; Index < 130; ++Index) {
    Firmware.AddVirtualRange(EfiConventionalMemory, 0x100000000 + uint64_t{Index} * 2 * Page, 1);
  }
  PutContext(ContextVariable(1, 1));
  Firmware.FailCall("WriteDisk", GetParam().FailingWrite, EFI_DEVICE_ERROR);

  EXPECT_EQ(WriteRawDump(Partition), EFI_DEVICE_ERROR);
  EXPECT_EQ(Disk->Writes().size(), GetParam().FailingWrite) << "no write after the failed one";
  EXPECT_EQ(Disk->Writes()[GetParam().FailingWrite - 1].Offset,
            HeaderBytes + RecordBytes * (GetParam().FailingWrite - 3) * 64)
      << "the failed write was not the page's";
  EXPECT_EQ(HeaderBytesOnDisk(), std::vector<uint8_t>(HeaderBytes, 0));
  ExpectPoolClean();
}

// The table of 131 records: two full pages, then the last three records,
// after the old header's zeroing and the old trailer's erasure.
INSTANTIATE_TEST_SUITE_P(InTurn, RecordPageFailureTest,
                         ::testing::Values(PageFailureCase{.Name = "FirstPage", .FailingWrite = 3},
                                           PageFailureCase{.Name = "SecondPage", .FailingWrite = 4},
                                           PageFailureCase{.Name = "FinalRecords",
                                                           .FailingWrite = 5}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace raw_dump_test
