// scan: images found on disks whose table is broken or lost, by the table's
// entries read without CRCs and by the signature at block boundaries.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "format/dump_partition_type.h"
#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/recording_source.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"

namespace {

// Runs scan on disks whose GPT is damaged or whose dump partition is empty, and compares its whole
// output. A candidate gets one line for its disk offset, with the ways it was found joined by
// "and". The exit code is 0 when a valid image is found, 1 when there is only a broken one and 3
// when there is none. The last test feeds the printed offset back to verify, so the start of that
// line is a format others can rely on.
constexpr uint64_t DiskBlocks = 4096;

std::vector<uint8_t> Disk(std::vector<uint8_t> Image) {
  return GptImageBuilder(512, DiskBlocks)
      .Partition(LinuxFilesystemTypeGuid, 34, 99)
      .Partition(DumpPartitionTypeGuid, 100, 199, std::move(Image))
      .Build();
}

std::vector<uint8_t> Dump() { return ImageBuilder().Range(0x100000, 1).Context(1).Build(); }

// Offset counts from the start of each header, and eight bytes are written there. At 16 the value
// 0xDEADBEEF fills HeaderCRC32 and puts zeros in the reserved field after it, which is zero in a
// GPT header anyway.
void BreakBothHeaders(std::vector<uint8_t> &Bytes, uint64_t Offset, uint64_t Value) {
  Poke<uint64_t>(Bytes, 512 + Offset, Value);
  Poke<uint64_t>(Bytes, (DiskBlocks - 1) * 512 + Offset, Value);
}

TEST(ScanTest, FindsEachCandidateAndSaysWhetherItVerifies) {
  auto Broken = Dump();
  Poke<uint32_t>(Broken, 32, 0);  // Mode
  const struct {
    const char *Name;
    std::vector<uint8_t> Disk;
    int ExitCode;
    std::string Out;
  } Cases[] = {
      {"CrcsBroken",
       [] {
         auto Bytes = Disk(Dump());
         BreakBothHeaders(Bytes, 16, 0xDEADBEEF);  // HeaderCRC32
         return Bytes;
       }(),
       0,
       "--offset 0xc800: valid, DumpSize 0x1588; found by GPT entry 2 of the table at offset "
       "0x200 (512-byte blocks, no CRC checked) and by GPT entry 2 of the table at offset "
       "0x1ffe00 (512-byte blocks, no CRC checked) and by the signature at a block boundary\n"},
      {"HeadersLost",
       [] {
         auto Bytes = Disk(Dump());
         BreakBothHeaders(Bytes, 0, 0);  // the signatures
         return Bytes;
       }(),
       0, "--offset 0xc800: valid, DumpSize 0x1588; found by the signature at a block boundary\n"},
      {"OnlyABrokenImage",
       [&] {
         auto Bytes = Disk(Broken);
         BreakBothHeaders(Bytes, 0, 0);
         return Bytes;
       }(),
       1,
       "--offset 0xc800: broken: header at offset 0x20 (disk offset 0xc820): Mode is 0x0, "
       "expected 0x1; found by the signature at a block boundary\n"},
      {"AnEmptyDumpPartition", Disk({}), 3,
       "--offset 0xc800: no image; found by GPT entry 2 of the table at offset 0x200 (512-byte "
       "blocks, no CRC checked) and by GPT entry 2 of the table at offset 0x1ffe00 (512-byte "
       "blocks, no CRC checked)\n"},
  };
  for (const auto &Case : Cases) {
    auto Bytes = Case.Disk;
    const ToolResult Result = RunTool(Bytes, ScanOptions{});
    EXPECT_EQ(Result.ExitCode, Case.ExitCode) << Case.Name << "\n" << Result.Err;
    EXPECT_EQ(Result.Out, Case.Out) << Case.Name;
    EXPECT_EQ(Result.Err.empty(), Case.ExitCode == 0) << Case.Name << "\n" << Result.Err;
  }
}

TEST(ScanTest, TheOffsetItPrintsReadsTheImage) {
  auto Bytes = Disk(Dump());
  BreakBothHeaders(Bytes, 0, 0);
  ASSERT_EQ(RunTool(Bytes, VerifyOptions{}).ExitCode, 1);
  const ToolResult Scanned = RunTool(Bytes, ScanOptions{});
  ASSERT_EQ(Scanned.ExitCode, 0);
  const ImageInput Input{
      .Offset = std::stoull(Scanned.Out.substr(std::string("--offset ").size()), nullptr, 16)};
  const ToolResult Verified = RunTool(Bytes, VerifyOptions{}, Input);
  EXPECT_EQ(Verified.ExitCode, 0) << Verified.Err;
}

// A disk image saved with its holes: only what it holds is read, and an image
// is found at the first byte after a hole and inside a page after one; where
// the filesystem cannot tell its holes, all is read and the same is found.
TEST(ScanTest, ASparseDiskIsReadOnlyWhereItHoldsData) {
  constexpr uint64_t MiB = 1 << 20, AfterAHole = 30 * MiB, InAPage = 40 * MiB + 4096 + 512;
  TempDir Dir;
  const std::string Path = Dir / "disk.img";
  WriteFile(Path, {});
  ASSERT_EQ(::truncate(Path.c_str(), 48 * MiB), 0);
  const auto Image = Dump();
  {
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    for (const uint64_t Offset : {AfterAHole, InAPage}) {
      ASSERT_EQ(::pwrite(Fd, Image.data(), Image.size(), static_cast<off_t>(Offset)),
                static_cast<ssize_t>(Image.size()));
    }
    ::close(Fd);
  }
  const FileSource File(Path, FileSource::Access::ReadOnly);
  const auto First = File.NextData(0);
  if (!First || First->Start != AfterAHole) {
    GTEST_SKIP() << "the test folder's filesystem keeps no holes";
  }
  for (const auto Mode : {RecordingSource::Holes::Told, RecordingSource::Holes::Hidden}) {
    RecordingSource Disk(File, Mode);
    const ToolResult Result = RunTool(Disk, ScanOptions{});
    EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
    EXPECT_EQ(Result.Out,
              "--offset 0x1e00000: valid, DumpSize 0x1588; found by the signature at a block "
              "boundary\n"
              "--offset 0x2801200: valid, DumpSize 0x1588; found by the signature at a block "
              "boundary\n");
    // The two images' pages and what reading each candidate takes; not the 48 MiB around them.
    if (Mode == RecordingSource::Holes::Told) {
      EXPECT_LT(Disk.BytesRead(), 4 * 8192 + 64 * 1024);
    } else {
      EXPECT_GE(Disk.BytesRead(), 48 * MiB);
    }
  }
}

}  // namespace
