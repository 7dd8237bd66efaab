// clear --wipe: every byte of the dump partition zeroed, the dump and what
// older dumps left beyond it; nothing outside the partition touched. A
// device zeroes it itself (a loop device stands in for one).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "format/dump_partition_type.h"
#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/loop_device.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"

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
  Config Wipe = Settings(Command::Clear);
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
  Config Wipe = Settings(Command::Clear);
  Wipe.Wipe = true;
  std::string Asked;
  const ToolResult Result = RunTool(Bytes, Wipe, [&](const std::string &Question) {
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

}  // namespace
