// clear --wipe: every byte of the dump partition zeroed, the dump and what
// older dumps left beyond it; nothing outside the partition touched. A
// device zeroes it itself (a loop device stands in for one). What is not a
// dump partition is zeroed only as far as a dump that starts it reaches,
// and refused when none does.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "format/dump_partition_type.h"
#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/loop_device.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tests/support/trailer_builder.h"

namespace {

constexpr uint64_t FirstLba = 100, LastLba = 299;
constexpr uint64_t Start = FirstLba * 512, End = (LastLba + 1) * 512;

// The dump, then an older dump's tail that its header no longer covers.
std::vector<uint8_t> Disk() {
  auto Contents = ImageBuilder().Range(0x100000, 4).Context(1).Build();
  Contents.resize((LastLba - FirstLba + 1) * 512, 0x5A);
  return GptImageBuilder(512, 1024)
      .Partition(LinuxFilesystemTypeGuid, 34, 99, std::vector<uint8_t>(size_t{66} * 512, 0x11))
      .Partition(DumpPartitionTypeGuid, FirstLba, LastLba, Contents)
      .Build();
}

void ExpectWiped(const std::vector<uint8_t> &Before, const std::vector<uint8_t> &After) {
  ASSERT_EQ(After.size(), Before.size());
  EXPECT_TRUE(std::all_of(After.begin() + Start, After.begin() + End,
                          [](uint8_t Byte) { return Byte == 0; }));
  EXPECT_TRUE(std::equal(After.begin(), After.begin() + Start, Before.begin()));
  EXPECT_TRUE(std::equal(After.begin() + End, After.end(), Before.begin() + End));
}

TEST(WipeTest, ZeroesTheWholePartitionAndNothingElse) {
  const auto Before = Disk();
  auto Bytes = Before;
  ClearOptions Wipe;
  Wipe.Wipe = true;
  Wipe.Yes = true;
  const ToolResult Result = RunTool(Bytes, Wipe);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err,
            "rawdump: 'dump.img': zeroed 0x19000 bytes from disk offset 0xc800 by writing zeros\n");
  ExpectWiped(Before, Bytes);
  // With the header gone too, what is left is still wiped: an older dump's bytes may be there.
  std::fill(Bytes.begin() + Start + 56, Bytes.begin() + End, 0x5A);
  EXPECT_EQ(RunTool(Bytes, Wipe).ExitCode, 0);
  ExpectWiped(Before, Bytes);
}

TEST(WipeTest, AsksFirstSayingWhatIsLost) {
  auto Bytes = Disk();
  ClearOptions Wipe;
  Wipe.Wipe = true;
  std::string Asked;
  const ToolResult Result = RunTool(Bytes, Wipe, {}, [&](const std::string &Question) {
    Asked = Question;
    return false;
  });
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Asked,
            "Zero all 0x19000 bytes of the dump partition (GPT partition 2 at disk offset 0xc800) "
            "in 'dump.img', the dump in it included?");
  EXPECT_EQ(Bytes, Disk());
}

TEST(WipeTest, ADeviceZeroesItItself) {
  TempDir Dir;
  const std::string File = Dir / "disk.img";
  const auto Before = Disk();
  WriteFile(File, Before);
  auto Device = LoopDevice::Attach(File);
  if (!Device) {
    GTEST_SKIP() << "this machine makes no loop devices (losetup needs root and the kernel's "
                    "loop support)";
  }
  const ProgramResult Result =
      RunProgram(fmt::format("'{}' clear --wipe --yes '{}'", RAWDUMP_PATH, Device->Path()));
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_EQ(Result.Output,
            fmt::format("rawdump: '{}': zeroed 0x19000 bytes from disk offset 0xc800 by the "
                        "device (BLKZEROOUT)\n",
                        Device->Path()));
  ExpectWiped(Before, ReadFile(File));
}

bool AllZero(const std::vector<uint8_t> &Bytes, uint64_t From, uint64_t To) {
  return std::all_of(Bytes.begin() + static_cast<ptrdiff_t>(From),
                     Bytes.begin() + static_cast<ptrdiff_t>(To),
                     [](uint8_t Byte) { return Byte == 0; });
}

// A disk of the DOS table's day: one Linux partition (type 0x83) from LBA
// 1, whose file system's bytes the wipe must not reach.
std::vector<uint8_t> DosDisk() {
  std::vector<uint8_t> Bytes(size_t{1024} * 512, 0x11);
  std::fill_n(Bytes.begin(), 512, 0);
  Bytes[446 + 4] = 0x83;
  Bytes[510] = 0x55;
  Bytes[511] = 0xAA;
  return Bytes;
}

// Refused with the reason, exit 1, and not a byte changed.
TEST(WipeTest, RefusesWhatIsNotADump) {
  const auto Image = ImageBuilder().Range(0x100000, 4).Context(1).Build();
  auto Broken = Image;
  Broken[52] = 9;  // SectionCount: the table then reaches past the dump
  struct Case {
    std::string Name;
    std::vector<uint8_t> Disk;
    std::optional<uint32_t> Partition;
    std::optional<uint64_t> Offset;
    std::string Reason;
  };
  const std::vector<Case> Cases = {
      {.Name = "ADosDisk",
       .Disk = DosDisk(),
       .Reason = "no GPT names this a dump partition, and no dump header starts it"},
      {.Name = "AnotherTypesPartition",
       .Disk = Disk(),
       .Partition = 1,
       .Reason = "GPT partition 1 is of type 0FC63DAF-8483-4772-8E79-3D69D8477DE4, not a dump "
                 "partition, and no dump header starts it"},
      {.Name = "AnOffsetWithoutAHeader",
       .Disk = Disk(),
       .Offset = Start + 512,
       .Reason = "--offset reads no GPT, and no dump header starts it"},
      {.Name = "ABrokenDumpAtAnOffset",
       .Disk = GptImageBuilder(512, 1024)
                   .Partition(DumpPartitionTypeGuid, FirstLba, LastLba, Broken)
                   .Build(),
       .Offset = Start,
       .Reason = "--offset reads no GPT, and the dump here does not verify"},
  };
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Bytes = Case.Disk;
    ClearOptions Wipe;
    Wipe.Wipe = true;
    Wipe.Yes = true;
    const ToolResult Result =
        RunTool(Bytes, Wipe, {.Partition = Case.Partition, .Offset = Case.Offset});
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Result.Err;
    EXPECT_NE(Result.Err.find("nothing zeroed"), std::string::npos) << Result.Err;
    EXPECT_EQ(Bytes, Case.Disk);
  }
}

// At an --offset as scan prints it, or in a partition of another type, a
// dump is zeroed with its trailer, and not the partitions, older dumps and
// backup GPT that lie behind it.
TEST(WipeTest, ADumpOutsideADumpPartitionIsZeroedAsFarAsItReaches) {
  const auto Image =
      WithTrailer(ImageBuilder().Range(0x100000, 4).Context(1).Build(), {{7, 0x100000, 4}});
  auto Contents = Image;
  Contents.resize((LastLba - FirstLba + 1) * 512, 0x5A);
  const auto Before = GptImageBuilder(512, 1024)
                          .Partition(DumpPartitionTypeGuid, 34, 99)
                          .Partition(LinuxFilesystemTypeGuid, FirstLba, LastLba, Contents)
                          .Build();
  struct Case {
    std::string Name;
    std::optional<uint32_t> Partition;
    std::optional<uint64_t> Offset;
  };
  for (const Case &Case :
       std::vector<Case>{{.Name = "AtAnOffset", .Offset = Start},
                         {.Name = "InAPartitionOfAnotherType", .Partition = 2}}) {
    SCOPED_TRACE(Case.Name);
    auto Bytes = Before;
    ClearOptions Wipe;
    Wipe.Wipe = true;
    std::string Asked;
    const ToolResult Result =
        RunTool(Bytes, Wipe, {.Partition = Case.Partition, .Offset = Case.Offset},
                [&](const std::string &Question) {
                  Asked = Question;
                  return true;
                });
    EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
    EXPECT_NE(Asked.find(fmt::format("Zero the {:#x} bytes of the dump at ", Image.size())),
              std::string::npos)
        << Asked;
    EXPECT_EQ(Result.Err, fmt::format("rawdump: 'dump.img': zeroed {:#x} bytes from disk offset "
                                      "{:#x} by writing zeros\n",
                                      Image.size(), Start));
    EXPECT_TRUE(AllZero(Bytes, Start, Start + Image.size()));
    EXPECT_TRUE(std::equal(Bytes.begin(), Bytes.begin() + Start, Before.begin()));
    EXPECT_TRUE(std::equal(Bytes.begin() + static_cast<ptrdiff_t>(Start + Image.size()),
                           Bytes.end(),
                           Before.begin() + static_cast<ptrdiff_t>(Start + Image.size())));
  }
}

// A device that is mounted, or held by another program, is not written.
TEST(WipeTest, ADeviceInUseIsNotTouched) {
  TempDir Dir;
  const std::string File = Dir / "disk.img";
  const auto Before = Disk();
  WriteFile(File, Before);
  auto Device = LoopDevice::Attach(File);
  if (!Device) {
    GTEST_SKIP() << "this machine makes no loop devices (losetup needs root and the kernel's "
                    "loop support)";
  }
  // As a mount holds it.
  const int Holder = ::open(Device->Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(Holder, 0);
  for (const std::string Clear : {"clear --wipe --yes", "clear --yes"}) {
    const ProgramResult Result =
        RunProgram(fmt::format("'{}' {} '{}'", RAWDUMP_PATH, Clear, Device->Path()));
    EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
    // The kernel shows no partitions of a loop device made without -P: the disk is held.
    EXPECT_EQ(Result.Output,
              fmt::format("rawdump: '{}': GPT partition 2: the device is in use (mounted, or held "
                          "by another program): nothing touched\n",
                          Device->Path()));
  }
  ::close(Holder);
  EXPECT_EQ(ReadFile(File), Before);
}

}  // namespace
