#include "tools/rawdump/machine/crash_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>

#include "tools/rawdump/common/escaped_name.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/machine/machine_commands.h"

void SyncPath(const std::string &Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0 || ::fsync(Fd) != 0) {
    const int Error = errno;
    if (Fd >= 0) {
      ::close(Fd);
    }
    throw RawdumpError(fmt::format("syncing '{}' failed: {}", Path, std::strerror(Error)));
  }
  ::close(Fd);
}

uint64_t FreeBytesOfFolder(const std::string &Folder) {
  struct statvfs Filesystem {};
  if (::statvfs(Folder.c_str(), &Filesystem) != 0) {
    throw RawdumpError(
        fmt::format("cannot tell the free space of '{}': {}", Folder, std::strerror(errno)));
  }
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. It is widened
  // before the multiplication so that the product is 64 bits wide.
  return uint64_t{Filesystem.f_bavail} * Filesystem.f_frsize;
}

std::string FolderStamp(std::chrono::system_clock::time_point When) {
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(When);
  std::tm Local{};
  ::localtime_r(&Seconds, &Local);
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y%m%d%H%M", &Local);
  return Text;
}

CrashFolderLock::CrashFolderLock(const std::string &Folder) {
  std::error_code Error;
  std::filesystem::create_directories(Folder, Error);
  if (Error) {
    throw RawdumpError(fmt::format("cannot make '{}': {}", Folder, Error.message()));
  }
  // O_CLOEXEC matters for the lock: a program started meanwhile would otherwise inherit the
  // descriptor and could keep the lock after this object is gone.
  Fd_ = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd_ < 0) {
    throw RawdumpError(fmt::format("cannot open '{}': {}", Folder, std::strerror(errno)));
  }
  // Waits for as long as another process holds the lock; a signal only interrupts the wait, so
  // EINTR tries again.
  while (::flock(Fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // The destructor does not run when a constructor throws, so the descriptor is closed by hand
      // here.
      const int Error = errno;
      ::close(Fd_);
      throw RawdumpError(fmt::format("cannot lock '{}': {}", Folder, std::strerror(Error)));
    }
  }
}

// Closing the descriptor is what releases the flock.
CrashFolderLock::~CrashFolderLock() { ::close(Fd_); }

namespace {

// The crash folder may be writable by others (kdump-tools makes it 1777 on
// some systems): only what root, or whoever runs collect, made is trusted.
bool TrustedOwner(const struct stat &Status) {
  return Status.st_uid == 0 || Status.st_uid == ::geteuid();
}

class Descriptor {
 public:
  explicit Descriptor(int Fd) : Fd_(Fd) {}
  ~Descriptor() {
    if (Fd_ >= 0) {
      ::close(Fd_);
    }
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int Get() const { return Fd_; }

 private:
  int Fd_;
};

// No identity that collect writes is this long: a longer file is not one.
constexpr size_t IdentityBytesAtMost = 4096;

struct IdentityRead {
  std::optional<std::string> Text;
  std::string PassedOver;  // why a file that is there was not read
};

// Never follows a link, never waits on a FIFO or device, never reads more
// than an identity's bound.
IdentityRead ReadIdentity(int FolderFd) {
  const Descriptor File(::openat(FolderFd, DumpIdentityFile,
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (File.Get() < 0) {
    return {std::nullopt, errno == ENOENT ? "" : std::string("a link, not a regular file")};
  }
  struct stat Status {};
  if (::fstat(File.Get(), &Status) != 0 || !S_ISREG(Status.st_mode)) {
    return {std::nullopt, "not a regular file"};
  }
  if (!TrustedOwner(Status)) {
    return {std::nullopt, fmt::format("owned by uid {}, not by root", Status.st_uid)};
  }
  std::string Text(IdentityBytesAtMost + 1, '\0');
  size_t Done = 0;
  while (Done < Text.size()) {
    const ssize_t Count = ::read(File.Get(), Text.data() + Done, Text.size() - Done);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      break;
    }
    Done += static_cast<size_t>(Count);
  }
  if (Done > IdentityBytesAtMost) {
    return {std::nullopt, fmt::format("longer than {} bytes", IdentityBytesAtMost)};
  }
  Text.resize(Done);
  return {Text, ""};
}

}  // namespace

std::vector<std::string> RemoveUnfinished(const std::string &Folder) {
  // PendingFolder's names, and nothing else: mkdtemp's six characters after the stamp.
  static const std::regex Pending(R"(\.[0-9]{12}(-[0-9]+)?\.rawdump-[A-Za-z0-9]{6})");
  std::vector<std::string> Removed;
  std::error_code Error;
  for (const auto &Entry : std::filesystem::directory_iterator(Folder, Error)) {
    const std::string Name = Entry.path().filename().string();
    struct stat Status {};
    std::error_code Ignored;
    // Another user's folder of the name is not one a collect left.
    if (std::regex_match(Name, Pending) && ::lstat(Entry.path().c_str(), &Status) == 0 &&
        S_ISDIR(Status.st_mode) && TrustedOwner(Status)) {
      std::filesystem::remove_all(Entry.path(), Ignored);
      Removed.push_back(Name);
    }
  }
  return Removed;
}

std::optional<std::string> FolderHolding(const std::string &Folder, const std::string &Identity,
                                         const std::function<void(const std::string &)> &PassOver) {
  const Descriptor FolderFd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (FolderFd.Get() < 0) {
    throw RawdumpError(fmt::format("cannot list '{}': {}", Folder, std::strerror(errno)));
  }
  std::error_code Error;
  for (const auto &Entry : std::filesystem::directory_iterator(Folder, Error)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.starts_with(".")) {
      continue;
    }
    // What is not a folder (kdump-tools keeps files here too) holds no dump.
    const Descriptor Sub(::openat(FolderFd.Get(), Name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat Status {};
    if (Sub.Get() < 0 || ::fstat(Sub.Get(), &Status) != 0) {
      continue;
    }
    const std::string Path = Entry.path().string();
    if (!TrustedOwner(Status)) {
      if (PassOver) {
        PassOver(
            fmt::format("'{}' is owned by uid {}, not by root", EscapedName(Path), Status.st_uid));
      }
      continue;
    }
    const IdentityRead Read = ReadIdentity(Sub.Get());
    if (!Read.PassedOver.empty() && PassOver) {
      PassOver(fmt::format("'{}/{}' is {}", EscapedName(Path), DumpIdentityFile, Read.PassedOver));
    }
    if (Read.Text == Identity) {
      return Path;
    }
  }
  if (Error) {
    throw RawdumpError(fmt::format("cannot list '{}': {}", Folder, Error.message()));
  }
  return std::nullopt;
}

std::string UnusedName(const std::string &Folder, const std::string &Stamp) {
  std::string Name = Stamp;
  // symlink_status does not follow links, so a dangling link counts as a name in use. With Stamp
  // and Stamp-2 taken, the loop ends at Stamp-3.
  for (int Number = 2;
       std::filesystem::symlink_status(std::filesystem::path(Folder) / Name).type() !=
       std::filesystem::file_type::not_found;
       ++Number) {
    Name = fmt::format("{}-{}", Stamp, Number);
  }
  return Name;
}

PendingFolder::PendingFolder(const std::string &Folder, const std::string &Name, PathSyncer Sync)
    : Parent_(Folder), Name_(Name), Sync_(std::move(Sync)) {
  std::string Template = fmt::format("{}/.{}.rawdump-XXXXXX", Folder, Name);
  // mkdtemp makes it 0700: a memory image holds whatever the machine held.
  if (::mkdtemp(Template.data()) == nullptr) {
    throw RawdumpError(
        fmt::format("cannot make a folder in '{}': {}", Folder, std::strerror(errno)));
  }
  Path_ = Template;
}

PendingFolder::~PendingFolder() {
  if (!Published_) {
    std::error_code Ignored;
    std::filesystem::remove_all(Path_, Ignored);
  }
}

std::string PendingFolder::Publish() {
  std::vector<std::string> Files;
  for (const auto &Entry : std::filesystem::directory_iterator(Path_)) {
    Files.push_back(Entry.path().string());
  }
  std::sort(Files.begin(), Files.end());
  for (const std::string &File : Files) {
    Sync_(File);
  }
  Sync_(Path_);
  Sync_(Parent_);
  std::string Final = Parent_ + "/" + Name_;
  int Renamed = ::renameat2(AT_FDCWD, Path_.c_str(), AT_FDCWD, Final.c_str(), RENAME_NOREPLACE);
  // A filesystem without the flag: the lock keeps other collects from taking the name meanwhile.
  if (Renamed != 0 && errno == EINVAL) {
    Renamed = std::filesystem::symlink_status(Final).type() == std::filesystem::file_type::not_found
                  ? ::rename(Path_.c_str(), Final.c_str())
                  : (errno = EEXIST, -1);
  }
  if (Renamed != 0) {
    // What it holds is the only copy of the dump: left where it is.
    Published_ = true;
    throw RawdumpError(fmt::format("renaming '{}' to '{}' failed: {}: the dump stays in '{}'",
                                   Path_, Final, std::strerror(errno), Path_));
  }
  Published_ = true;
  // FAT writes the renamed folder's start cluster into its new entry only
  // when the folder itself is written: without this, a reset leaves the
  // entry pointing at the root (seen in the Linux guest).
  Sync_(Final);
  Sync_(Parent_);
  Sync_(std::filesystem::absolute(Parent_).parent_path().string());
  return Final;
}
