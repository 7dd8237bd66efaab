// Outputs that are block devices: never one that overlaps the input (the
// same device under another node, a partition and its disk, a loop device
// of the input file), never one in use, never one too small; checked before
// a byte is written. Loop devices stand in for disks and partitions.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "format/dump_partition_type.h"
#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/loop_device.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"

namespace {

// Runs the program's save command against loop devices and checks its exit code, its message and
// the bytes behind the devices. The fixture builds a small GPT disk with a dump on its second
// partition and keeps a copy of the disk's bytes. One test lays loop devices over that same disk,
// so input and output share storage; the other saves to devices over separate files. Both read the
// backing files again after a refusal, and both skip where loop devices cannot be made.
constexpr uint64_t DiskBlocks = 4096;
// Both ends are inclusive: 1000 blocks of 512 bytes, so 512000 bytes from byte offset 51200 of the
// disk.
constexpr uint64_t DumpFirstLba = 100, DumpLastLba = 1099;

class DeviceOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Disk, GptImageBuilder(512, DiskBlocks)
                        .Partition(LinuxFilesystemTypeGuid, 34, 99)
                        .Partition(DumpPartitionTypeGuid, DumpFirstLba, DumpLastLba,
                                   ImageBuilder().Range(0x100000, 4).Context(1).Build())
                        .Build());
    Before = ReadFile(Disk);
  }

  ProgramResult Save(const std::string &From, const std::string &To) {
    return RunProgram(fmt::format("'{}' save '{}' '{}'", RAWDUMP_PATH, From, To));
  }

  TempDir Dir;
  // Initialized from Dir, so Dir has to stay declared above it.
  const std::string Disk = Dir / "disk.img";
  std::vector<uint8_t> Before;
};

constexpr char NoLoopDevices[] =
    "this machine makes no loop devices (losetup needs root and the kernel's loop support)";

TEST_F(DeviceOutputTest, AnOutputOverlappingTheInputIsRefused) {
  auto Whole = LoopDevice::Attach(Disk);
  // Offset and length are those of the dump partition, so this device and Whole share bytes of one
  // file although they are two devices.
  auto Partition =
      LoopDevice::Attach(Disk, DumpFirstLba * 512, (DumpLastLba - DumpFirstLba + 1) * 512);
  if (!Whole || !Partition) {
    GTEST_SKIP() << NoLoopDevices;
  }
  struct stat Node {};
  ASSERT_EQ(::stat(Whole->Path().c_str(), &Node), 0);
  const std::string SecondNode = Dir / "second-node";
  // A container may make loop devices and still refuse device nodes of its own.
  const bool MadeNode = ::mknod(SecondNode.c_str(), S_IFBLK | 0600, Node.st_rdev) == 0;
  struct Case {
    std::string From, To, Why;
  };
  // The overlap is tried in both directions between the two devices, then with the plain file as
  // input.
  std::vector<Case> Cases = {
      {Partition->Path(), Whole->Path(),
       "it and the input are loop devices over the same bytes of one file"},
      {Whole->Path(), Partition->Path(),
       "it and the input are loop devices over the same bytes of one file"},
      {Disk, Whole->Path(), "it is a loop device of the input file"},
  };
  if (MadeNode) {
    Cases.push_back({Whole->Path(), SecondNode,
                     fmt::format("it is the input's device {}:{} under another name",
                                 major(Node.st_rdev), minor(Node.st_rdev))});
  }
  for (const auto &Case : Cases) {
    const ProgramResult Result = Save(Case.From, Case.To);
    EXPECT_EQ(Result.ExitCode, 1) << Case.From << " to " << Case.To;
    EXPECT_NE(Result.Output.find(
                  fmt::format("cannot write '{}': {}: it would be overwritten", Case.To, Case.Why)),
              std::string::npos)
        << Result.Output;
    // A write through one of these devices would land in this file. The cases share it, so a
    // change made by one also fails those after it.
    EXPECT_EQ(ReadFile(Disk), Before) << Case.From << " to " << Case.To;
  }
  // Skips only after the loop, so a failure in the cases that did run still fails the test.
  if (!MadeNode) {
    GTEST_SKIP() << "the other cases ran; this machine makes no device node for the case of a "
                    "second node of the input's device";
  }
}

TEST_F(DeviceOutputTest, ADeviceInUseOrTooSmallIsRefusedBeforeAnyWrite) {
  const std::string Target = Dir / "target.img", Small = Dir / "small.img";
  // 1 MiB has room for the dump and 4096 bytes do not. The 0xAB fill makes a stray write of other
  // bytes show up.
  WriteFile(Target, std::vector<uint8_t>(1 << 20, 0xAB));
  WriteFile(Small, std::vector<uint8_t>(4096, 0xAB));
  auto Output = LoopDevice::Attach(Target);
  auto TooSmall = LoopDevice::Attach(Small);
  if (!Output || !TooSmall) {
    GTEST_SKIP() << NoLoopDevices;
  }
  // Held exclusively, as a mounted filesystem holds its device.
  const int Held = ::open(Output->Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(Held, 0);
  // Runs while Held is still open. Held is closed right after, or the last save of this test would
  // find the device in use as well.
  ProgramResult Result = Save(Disk, Output->Path());
  ::close(Held);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Output.find(fmt::format(
                "cannot write '{}': the device is in use (mounted, or held by another program)",
                Output->Path())),
            std::string::npos)
      << Result.Output;
  EXPECT_EQ(ReadFile(Target), std::vector<uint8_t>(1 << 20, 0xAB));

  Result = Save(Disk, TooSmall->Path());
  EXPECT_EQ(Result.ExitCode, 1);
  // 0x4588 is the dump's size, not the partition's: 0x38 bytes of header, two table entries of
  // 0x40, four pages (0x4000) and one context record of 0x4d0.
  EXPECT_NE(Result.Output.find(fmt::format("cannot write '{}': the device holds 0x1000 bytes, "
                                           "fewer than the 0x4588 to write",
                                           TooSmall->Path())),
            std::string::npos)
      << Result.Output;
  EXPECT_EQ(ReadFile(Small), std::vector<uint8_t>(4096, 0xAB));

  // A device apart from the input and large enough takes the image.
  Result = Save(Disk, Output->Path());
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  const auto Saved = ReadFile(Target);
  // The dump begins at 100 * 512 = 0xc800 on the disk. Only its own length is compared, as the
  // target is longer.
  EXPECT_TRUE(
      std::equal(Saved.begin(), Saved.begin() + 0x4588, Before.begin() + DumpFirstLba * 512));
}

}  // namespace
