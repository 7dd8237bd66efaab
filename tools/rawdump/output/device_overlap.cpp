/*
 * Decides whether two open files share storage by reducing block devices to byte ranges. ExtentOf
 * maps a device number through sysfs to a range on its whole disk and, for loop devices, to a
 * place in the backing file. OverlapWithInput compares the output's range with the input's, or
 * with that of the device holding the input file. Inputs that are neither regular files nor block
 * devices report no overlap.
 */
#include "tools/rawdump/output/device_overlap.h"

#include <fmt/format.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

namespace {

// Where a block device's bytes lie: a stretch of a whole disk, and, for a
// loop device, of the file behind it.
struct Extent {
  dev_t Disk;
  uint64_t Start, Size;                            // bytes, on Disk
  std::optional<std::pair<dev_t, ino_t>> Backing;  // a loop device's file
  uint64_t BackingStart = 0;                       // where Start lies in that file
};

std::optional<std::string> ReadLine(const std::filesystem::path &Path) {
  std::ifstream In(Path);
  std::string Line;
  if (!std::getline(In, Line)) {
    return std::nullopt;
  }
  return Line;
}

// An unreadable file counts as 0.
uint64_t ReadNumber(const std::filesystem::path &Path) {
  const auto Line = ReadLine(Path);
  return Line ? std::stoull(*Line) : 0;
}

std::optional<dev_t> DeviceNumber(const std::filesystem::path &DevFile) {
  const auto Line = ReadLine(DevFile);
  unsigned Major = 0, Minor = 0;
  if (!Line || std::sscanf(Line->c_str(), "%u:%u", &Major, &Minor) != 2) {
    return std::nullopt;
  }
  return makedev(Major, Minor);
}

Extent ExtentOf(dev_t Device) {
  constexpr uint64_t Sector = 512;  // sysfs counts in 512-byte sectors whatever the device's
  std::error_code Error;
  const auto Folder = std::filesystem::canonical(
      fmt::format("/sys/dev/block/{}:{}", major(Device), minor(Device)), Error);
  // A device that sysfs cannot resolve counts as a disk of its own, covered from byte 0 on.
  Extent Result{Device, 0, UINT64_MAX, std::nullopt};
  if (Error) {
    return Result;
  }
  auto Disk = Folder;
  // The path is canonical, so a partition's parent folder is its disk's. A start of sector 2048
  // becomes byte 1048576.
  if (std::filesystem::exists(Folder / "partition")) {
    Disk = Folder.parent_path();
    Result.Disk = DeviceNumber(Disk / "dev").value_or(Device);
    Result.Start = ReadNumber(Folder / "start") * Sector;
  }
  Result.Size = ReadNumber(Folder / "size") * Sector;
  // Looked up under Disk, so a partition of a loop device finds the file too; its own start is
  // then added to the loop's offset.
  if (const auto File = ReadLine(Disk / "loop" / "backing_file")) {
    struct stat Status {};
    if (::stat(File->c_str(), &Status) == 0) {
      Result.Backing = {{Status.st_dev, Status.st_ino}};
      Result.BackingStart = ReadNumber(Disk / "loop" / "offset") + Result.Start;
    }
  }
  return Result;
}

// Ranges are half-open: 512 bytes at 0 and 512 bytes at 512 only touch, and do not intersect.
bool Intersect(uint64_t AStart, uint64_t ASize, uint64_t BStart, uint64_t BSize) {
  return AStart < BStart + BSize && BStart < AStart + ASize;
}

std::string Name(dev_t Device) { return fmt::format("{}:{}", major(Device), minor(Device)); }

}  // namespace

std::optional<std::string> OverlapWithInput(const struct stat &Output, int InputDescriptor) {
  struct stat Input {};
  if (InputDescriptor < 0 || ::fstat(InputDescriptor, &Input) != 0) {
    return std::nullopt;
  }
  const Extent Out = ExtentOf(Output.st_rdev);
  if (S_ISREG(Input.st_mode)) {
    // Device and inode are compared, so the path that the loop device was set up with does not
    // matter.
    if (Out.Backing && *Out.Backing == std::pair{Input.st_dev, Input.st_ino}) {
      return std::string("it is a loop device of the input file");
    }
    const Extent Holder = ExtentOf(Input.st_dev);
    if (Holder.Disk == Out.Disk && Intersect(Holder.Start, Holder.Size, Out.Start, Out.Size)) {
      return fmt::format("it holds the filesystem of the input file (device {})",
                         Name(Input.st_dev));
    }
    return std::nullopt;
  }
  if (!S_ISBLK(Input.st_mode)) {
    return std::nullopt;
  }
  if (Input.st_rdev == Output.st_rdev) {
    return fmt::format("it is the input's device {} under another name", Name(Input.st_rdev));
  }
  const Extent In = ExtentOf(Input.st_rdev);
  if (In.Disk == Out.Disk && Intersect(In.Start, In.Size, Out.Start, Out.Size)) {
    return fmt::format("it overlaps the input on disk {}", Name(In.Disk));
  }
  // The first test is needed because two empty Backing values compare equal. Separate loop devices
  // have different Disk numbers, so only their ranges within the file can show the overlap.
  if (In.Backing && In.Backing == Out.Backing &&
      Intersect(In.BackingStart, In.Size, Out.BackingStart, Out.Size)) {
    return std::string("it and the input are loop devices over the same bytes of one file");
  }
  return std::nullopt;
}
