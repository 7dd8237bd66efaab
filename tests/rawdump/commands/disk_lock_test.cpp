// The disk lock: a save or clear waits while another holds the disk, and
// reads the header only once it holds it; a partition's device stands for
// its whole disk.
#include "tools/rawdump/commands/disk_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "format/dump_partition_type.h"
#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/image/dump_location.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t FirstLba = 100;

std::vector<uint8_t> Disk() {
  return GptImageBuilder(512, 1024)
      .Partition(DumpPartitionTypeGuid, FirstLba, 299,
                 ImageBuilder().Range(0x100000, 4).Context(1).Build())
      .Build();
}

void ZeroHeader(const std::string &Path) {
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  const std::vector<uint8_t> Zeros(56);
  ASSERT_EQ(::pwrite(Fd, Zeros.data(), Zeros.size(), FirstLba * 512), 56);
  ::close(Fd);
}

// What was read before the lock (here the GPT, whose read-ahead covers the
// header) is not what the command goes by.
TEST(DiskLockTest, TheHeaderIsReadAgainOnceLocked) {
  TempDir Dir;
  const std::string Path = Dir / "disk.img";
  WriteFile(Path, Disk());
  FileSource Input(Path, FileSource::Access::ReadOnly);
  const DumpLocation Location = LocateDump(Input, std::nullopt, std::nullopt);
  ASSERT_TRUE(ReadDumpImage(Location.Image).Valid());
  ZeroHeader(Path);
  std::ostringstream Err;
  const DiskLock Lock(Input, Path, Err);
  EXPECT_TRUE(ReadDumpImage(Location.Image).Problem->NoDump);
  EXPECT_EQ(Err.str(), "");
}

// As a collect holds it: the clear waits, says so, and then finds the header
// that the collect cleared meanwhile.
TEST(DiskLockTest, AClearWaitsForTheHolderAndGoesByWhatItLeft) {
  TempDir Dir;
  const std::string Path = Dir / "disk.img";
  WriteFile(Path, Disk());
  const int Holder = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Holder, 0);
  ASSERT_EQ(::flock(Holder, LOCK_EX), 0);
  ToolResult Result{};
  std::thread Clear([&] {
    FileSource Input(Path, FileSource::Access::ReadWrite);
    Result = RunTool(Input, ClearOptions{.Yes = true}, {.Path = Path});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Not cleared while held.
  const auto Held = ReadFile(Path);
  EXPECT_EQ(std::string(Held.begin() + FirstLba * 512, Held.begin() + FirstLba * 512 + 8),
            "Raw_Dmp!");
  ZeroHeader(Path);
  ::close(Holder);
  Clear.join();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err, fmt::format("rawdump: '{}': waiting for the disk: another rawdump (or a "
                                    "partitioning tool) holds its lock\n"
                                    "rawdump: '{}': no dump header: nothing to clear\n",
                                    Path, Path));
}

TEST(DiskLockTest, APartitionsDeviceStandsForItsWholeDisk) {
  TempDir Sysfs;
  const fs::path Disk = fs::path(Sysfs / "devices/pci0000:00/0000:00:04.0/block/nvme0n1");
  fs::create_directories(Disk / "nvme0n1p2");
  std::ofstream(Disk / "uevent") << "MAJOR=259\nMINOR=0\nDEVNAME=nvme0n1\nDEVTYPE=disk\n";
  std::ofstream(Disk / "nvme0n1p2" / "partition") << "2\n";
  fs::create_directories(Sysfs / "dev/block");
  fs::create_directory_symlink(Disk / "nvme0n1p2", Sysfs / "dev/block/259:2");
  fs::create_directory_symlink(Disk, Sysfs / "dev/block/259:0");
  EXPECT_EQ(WholeDiskName(Sysfs / "", 259, 2), "nvme0n1");
  EXPECT_EQ(WholeDiskName(Sysfs / "", 259, 0), std::nullopt);
  EXPECT_EQ(WholeDiskName(Sysfs / "", 259, 7), std::nullopt);
}

// A whole disk is not opened O_EXCL (its root file system's partition is
// mounted): the dump partition's own device is, found by its number.
TEST(DiskLockTest, AWholeDisksPartitionsAreFoundByNumber) {
  TempDir Sysfs;
  const fs::path Disk = fs::path(Sysfs / "devices/virtual/block/sda");
  for (const auto &[Name, Number] : {std::pair{"sda1", "1"}, std::pair{"sda3", "3"}}) {
    fs::create_directories(Disk / Name);
    std::ofstream(Disk / Name / "partition") << Number << "\n";
    std::ofstream(Disk / Name / "uevent") << "DEVTYPE=partition\nDEVNAME=" << Name << "\n";
  }
  fs::create_directories(Disk / "queue");
  fs::create_directories(Sysfs / "dev/block");
  fs::create_directory_symlink(Disk, Sysfs / "dev/block/8:0");
  EXPECT_EQ(PartitionNames(Sysfs / "", 8, 0),
            (std::map<uint32_t, std::string>{{1, "sda1"}, {3, "sda3"}}));
  EXPECT_EQ(PartitionNames(Sysfs / "", 8, 16), (std::map<uint32_t, std::string>{}));
}

}  // namespace
