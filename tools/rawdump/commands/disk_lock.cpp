#include "tools/rawdump/commands/disk_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/rawdump/common/escaped_name.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

namespace fs = std::filesystem;

fs::path SysfsEntry(const std::string &Sysfs, unsigned Major, unsigned Minor) {
  return fs::path(Sysfs) / "dev" / "block" / fmt::format("{}:{}", Major, Minor);
}

// DEVNAME of a sysfs device folder's uevent.
std::optional<std::string> DeviceName(const fs::path &Device) {
  std::ifstream Uevent(Device / "uevent");
  for (std::string Line; std::getline(Uevent, Line);) {
    if (Line.starts_with("DEVNAME=") && Line.size() > 8) {
      return Line.substr(8);
    }
  }
  return std::nullopt;
}

// The whole disk's device when Fd is a partition's, else a descriptor of Fd's
// own open file: a lock on that is a lock on the file for every other opener.
int LockTarget(int Fd) {
  struct stat Status {};
  if (::fstat(Fd, &Status) == 0 && S_ISBLK(Status.st_mode)) {
    if (auto Disk = WholeDiskName("/sys", major(Status.st_rdev), minor(Status.st_rdev))) {
      const int DiskFd = ::open(("/dev/" + *Disk).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      struct stat DiskStatus {};
      if (DiskFd >= 0 && ::fstat(DiskFd, &DiskStatus) == 0 && S_ISBLK(DiskStatus.st_mode)) {
        return DiskFd;
      }
      // Without its disk's node, the partition's own lock still keeps out
      // whoever names the partition.
      if (DiskFd >= 0) {
        ::close(DiskFd);
      }
    }
  }
  return ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

std::optional<std::string> WholeDiskName(const std::string &Sysfs, unsigned Major, unsigned Minor) {
  const fs::path Entry = SysfsEntry(Sysfs, Major, Minor);
  std::error_code Error;
  if (!fs::exists(Entry / "partition", Error)) {
    return std::nullopt;
  }
  const fs::path Disk = fs::canonical(Entry, Error).parent_path();
  if (Error) {
    return std::nullopt;
  }
  return DeviceName(Disk);
}

std::map<uint32_t, std::string> PartitionNames(const std::string &Sysfs, unsigned Major,
                                               unsigned Minor) {
  std::map<uint32_t, std::string> Names;
  std::error_code Error;
  for (const auto &Child : fs::directory_iterator(SysfsEntry(Sysfs, Major, Minor), Error)) {
    std::ifstream Number(Child.path() / "partition");
    uint32_t Value = 0;
    if (Number >> Value) {
      if (auto Name = DeviceName(Child.path())) {
        Names[Value] = *Name;
      }
    }
  }
  return Names;
}

DiskLock::DiskLock(const ByteSource &Input, const std::string &Name, std::ostream &Err) {
  if (Input.Descriptor() < 0) {
    return;
  }
  Fd_ = LockTarget(Input.Descriptor());
  if (Fd_ < 0) {
    throw RawdumpError(fmt::format("cannot lock the disk: {}", std::strerror(errno)));
  }
  if (::flock(Fd_, LOCK_EX | LOCK_NB) == 0) {
    Input.Reread();
    return;
  }
  if (errno == EWOULDBLOCK) {
    fmt::print(Err,
               "rawdump: '{}': waiting for the disk: another rawdump (or a partitioning tool) "
               "holds its lock\n",
               EscapedName(Name));
  }
  while (::flock(Fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int Error = errno;
      ::close(Fd_);
      throw RawdumpError(fmt::format("cannot lock the disk: {}", std::strerror(Error)));
    }
  }
  Input.Reread();
}

DiskLock::~DiskLock() {
  if (Fd_ >= 0) {
    // A descriptor shared with the source keeps the lock until unlocked.
    ::flock(Fd_, LOCK_UN);
    ::close(Fd_);
  }
}

namespace {

[[noreturn]] void ThrowInUse(const std::string &What) {
  throw RawdumpError(
      fmt::format("{} is in use (mounted, or held by another program): nothing touched", What));
}

}  // namespace

ExclusiveHold::ExclusiveHold(const ByteSource &Input, std::optional<uint32_t> Number) {
  struct stat Status {};
  if (Input.Descriptor() < 0 || ::fstat(Input.Descriptor(), &Status) != 0 ||
      !S_ISBLK(Status.st_mode)) {
    return;
  }
  std::string Device = fmt::format("/proc/self/fd/{}", Input.Descriptor());
  std::string What = "the device";
  if (Number) {
    const auto Names = PartitionNames("/sys", major(Status.st_rdev), minor(Status.st_rdev));
    if (!Names.empty()) {
      const auto Found = Names.find(*Number);
      // The kernel has no device for it (the table changed since it read
      // it): nothing can have it mounted.
      if (Found == Names.end()) {
        return;
      }
      Device = "/dev/" + Found->second;
      What = fmt::format("GPT partition {}'s device '{}'", *Number, Device);
    }
  }
  // Linux gives O_EXCL without O_CREAT a meaning for block devices alone.
  Fd_ = ::open(Device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (Fd_ < 0 && errno == EBUSY) {
    ThrowInUse(What);
  }
  // No node for it (a /dev without devtmpfs): no one opened it through one.
  if (Fd_ < 0 && errno == ENOENT && Number) {
    return;
  }
  if (Fd_ < 0) {
    throw RawdumpError(fmt::format("cannot open {} alone: {}", What, std::strerror(errno)));
  }
}

ExclusiveHold::~ExclusiveHold() {
  if (Fd_ >= 0) {
    ::close(Fd_);
  }
}
