// The view collect hands makedumpfile, built here as the kernel would map it
// (the head file's first HeadBytes, then the disk's bytes from DiskOffset):
// every program header and every byte they cover is to-elf's, wherever the
// image lies on its disk.
#include "tools/rawdump/machine/core_view.h"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/image/dump_image.h"

namespace {

struct Segment {
  uint32_t Type;
  uint64_t Offset, Address, Size;
};

// The core's NOTE and LOAD program headers, read from its bytes.
std::vector<Segment> Segments(const std::vector<uint8_t> &Core) {
  Elf64_Ehdr Header;
  std::memcpy(&Header, Core.data(), sizeof(Header));
  std::vector<Segment> Found;
  for (uint16_t Index = 0; Index < Header.e_phnum; ++Index) {
    Elf64_Phdr Program;
    std::memcpy(&Program, Core.data() + Header.e_phoff + Index * sizeof(Program), sizeof(Program));
    Found.push_back({Program.p_type, Program.p_offset, Program.p_vaddr, Program.p_filesz});
  }
  return Found;
}

struct Placement {
  const char *Name;
  uint64_t ImageAt;  // on the disk
};

class CoreViewTest : public ::testing::TestWithParam<Placement> {};

TEST_P(CoreViewTest, TheViewHoldsToElfsCore) {
  TempDir Dir;
  std::vector<uint8_t> Image =
      ImageBuilder().OsData(0x1234).Range(0x100000, 3).Range(0x200000, 5).Context(2).Build();
  std::vector<uint8_t> ToElfInput = Image;
  ToElfOptions ToElf = TestToElf();
  ToElf.CorePath = Dir / "to-elf.core";
  ASSERT_EQ(RunTool(ToElfInput, ToElf).ExitCode, 0);
  const std::vector<uint8_t> Expected = ReadFile(ToElf.CorePath);

  // Other bytes of the disk around it, so that a view reaching past the data shows.
  std::vector<uint8_t> Disk(GetParam().ImageAt, 0xAB);
  Disk.insert(Disk.end(), Image.begin(), Image.end());
  Disk.resize(Disk.size() + 2 * ViewBlock, 0xCD);
  MemorySource Source(Disk);
  const ByteView View = *ByteView(Source).Slice(GetParam().ImageAt, Image.size());
  const DumpImage Read = ReadDumpImage(View);
  ASSERT_FALSE(Read.Problem) << Read.Problem->Message;
  const uint64_t DataStart = GetParam().ImageAt + RawDumpFirstDataOffset(Read.Header->SectionCount);
  const std::string HeadPath = Dir / "head";
  uint64_t DataOffset = 0;
  {
    OutputFile Head(HeadPath, Source, -1);
    DataOffset =
        WriteElfCoreHead(Read, View, Head, nullptr, nullptr, CoreViewPlan::DataPlace(DataStart));
    Head.Commit();
  }
  const CoreViewPlan Plan = CoreViewPlan::For(DataOffset, DataStart, Read.MemoryBytes());
  // A device-mapper table counts 512-byte sectors; blocks of 4 KiB suit every disk.
  EXPECT_EQ(Plan.HeadBytes % ViewBlock, 0u);
  EXPECT_EQ(Plan.DiskOffset % ViewBlock, 0u);
  EXPECT_EQ(Plan.DiskBytes % ViewBlock, 0u);
  ASSERT_LE(Plan.DiskOffset + Plan.DiskBytes, Disk.size());
  const std::vector<uint8_t> Head = ReadFile(HeadPath);
  ASSERT_GE(Head.size(), Plan.HeadBytes);
  std::vector<uint8_t> Core(Head.begin(), Head.begin() + static_cast<ptrdiff_t>(Plan.HeadBytes));
  Core.insert(Core.end(), Disk.begin() + static_cast<ptrdiff_t>(Plan.DiskOffset),
              Disk.begin() + static_cast<ptrdiff_t>(Plan.DiskOffset + Plan.DiskBytes));

  const std::vector<Segment> Ours = Segments(Core), Theirs = Segments(Expected);
  ASSERT_EQ(Ours.size(), Theirs.size());
  for (size_t Index = 0; Index < Ours.size(); ++Index) {
    EXPECT_EQ(Ours[Index].Type, Theirs[Index].Type) << Index;
    EXPECT_EQ(Ours[Index].Address, Theirs[Index].Address) << Index;
    ASSERT_EQ(Ours[Index].Size, Theirs[Index].Size) << Index;
    ASSERT_LE(Ours[Index].Offset + Ours[Index].Size, Core.size()) << Index;
    EXPECT_TRUE(
        std::equal(Core.begin() + static_cast<ptrdiff_t>(Ours[Index].Offset),
                   Core.begin() + static_cast<ptrdiff_t>(Ours[Index].Offset + Ours[Index].Size),
                   Expected.begin() + static_cast<ptrdiff_t>(Theirs[Index].Offset)))
        << "segment " << Index << " of type " << Ours[Index].Type;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Placements, CoreViewTest,
    ::testing::Values(Placement{.Name = "DiskStart", .ImageAt = 0},
                      Placement{.Name = "OneSectorIn", .ImageAt = 512},
                      Placement{.Name = "PartitionAtOneMiB", .ImageAt = 1 << 20},
                      Placement{.Name = "SevenSectorsIntoABlock", .ImageAt = (1 << 20) + 3584},
                      Placement{.Name = "AnOddOffset", .ImageAt = 12345}),
    [](const ::testing::TestParamInfo<Placement> &Info) { return Info.param.Name; });

}  // namespace
