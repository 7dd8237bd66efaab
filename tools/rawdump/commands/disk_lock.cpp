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
  namespace fs = std::filesystem;
  const fs::path Entry = fs::path(Sysfs) / "dev" / "block" / fmt::format("{}:{}", Major, Minor);
  std::error_code Error;
  if (!fs::exists(Entry / "partition", Error)) {
    return std::nullopt;
  }
  const fs::path Disk = fs::canonical(Entry, Error).parent_path();
  if (Error) {
    return std::nullopt;
  }
  std::ifstream Uevent(Disk / "uevent");
  for (std::string Line; std::getline(Uevent, Line);) {
    if (Line.starts_with("DEVNAME=") && Line.size() > 8) {
      return Line.substr(8);
    }
  }
  return std::nullopt;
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
