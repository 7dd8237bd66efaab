#include "tools/rawdump/output/output_target.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/output/device_overlap.h"
#include "tools/rawdump/output/interrupt_cleanup.h"
#include "tools/rawdump/output/sudo_owner.h"

namespace {

[[noreturn]] void Refuse(const std::string &Path, std::string_view Why) {
  throw RawdumpError(fmt::format("cannot write '{}': {}", Path, Why));
}

}  // namespace

OutputTarget::OutputTarget(const std::string &Path, const ByteSource &Input, int StdoutDescriptor)
    : Path_(Path == "-" ? "stdout" : Path) {
  struct stat Existing {};
  bool Exists = false;
  if (Path == "-") {
    if (StdoutDescriptor < 0) {
      Refuse(Path_, "there is no stdout here");
    }
    Fd_ = StdoutDescriptor;
    OwnsFd_ = false;
    Exists = ::fstat(Fd_, &Existing) == 0;
  } else if (::stat(Path.c_str(), &Existing) == 0) {
    Exists = true;
  } else if (errno != ENOENT) {
    Refuse(Path_, std::strerror(errno));
  }
  struct stat Source {};
  if (Exists && Input.Descriptor() >= 0 && ::fstat(Input.Descriptor(), &Source) == 0 &&
      Existing.st_dev == Source.st_dev && Existing.st_ino == Source.st_ino) {
    throw RawdumpError(fmt::format("'{}' is the input itself: it would be overwritten", Path_));
  }
  if (Path == "-") {
    return;
  }
  if (Exists && S_ISDIR(Existing.st_mode)) {
    Refuse(Path_, "it is a folder");
  }
  if (Exists && S_ISBLK(Existing.st_mode)) {
    if (const auto Overlap = OverlapWithInput(Existing, Input.Descriptor())) {
      Refuse(Path_, *Overlap + ": it would be overwritten");
    }
  }
  if (Exists && !S_ISREG(Existing.st_mode)) {
    OpenInPlace(Path, S_ISBLK(Existing.st_mode));
    return;
  }
  struct stat Link {};
  if (!Exists && ::lstat(Path.c_str(), &Link) == 0) {
    Refuse(Path_, "it is a symbolic link to nothing");
  }
  // Through a symbolic link, the file it names is replaced and the link kept.
  std::error_code Error;
  const std::string Target = Exists ? std::filesystem::canonical(Path, Error).string() : Path;
  if (Error) {
    Refuse(Path_, Error.message());
  }
  ReplacesAFile_ = Exists;
  OpenTemporary(Target);
}

OutputTarget::~OutputTarget() {
  if (OwnsFd_ && Fd_ >= 0) {
    ::close(Fd_);
  }
  if (!Committed_ && !Temporary_.empty()) {
    const InterruptsHeld Held;
    ::unlink(Temporary_.c_str());
    RemoveOnInterrupt(nullptr);
  }
}

void OutputTarget::OpenInPlace(const std::string &Path, bool Device) {
  // No O_TRUNC and no O_CREAT: a device or pipe is only written to. O_EXCL
  // makes the kernel refuse a device that is mounted or otherwise claimed.
  Fd_ = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC | (Device ? O_EXCL : 0));
  if (Fd_ < 0 && Device && errno == EBUSY) {
    Refuse(Path_, "the device is in use (mounted, or held by another program)");
  }
  if (Fd_ < 0) {
    Refuse(Path_, std::strerror(errno));
  }
  uint64_t Bytes = 0;
  if (Device && ::ioctl(Fd_, BLKGETSIZE64, &Bytes) == 0) {
    DeviceSize_ = Bytes;
  }
}

void OutputTarget::RequireRoom(uint64_t Bytes) const {
  if (DeviceSize_ && *DeviceSize_ < Bytes) {
    Refuse(Path_, fmt::format("the device holds {:#x} bytes, fewer than the {:#x} to write",
                              *DeviceSize_, Bytes));
  }
}

void OutputTarget::OpenTemporary(const std::string &Target) {
  const std::filesystem::path TargetPath(Target);
  Target_ = Target;
  // mkostemp makes it 0600: a memory image holds whatever the machine held.
  std::string Name =
      (TargetPath.parent_path() / ("." + TargetPath.filename().string() + ".rawdump-XXXXXX"))
          .string();
  const InterruptsHeld Held;
  Fd_ = ::mkostemp(Name.data(), O_CLOEXEC);
  if (Fd_ < 0) {
    Refuse(Path_, fmt::format("cannot create a temporary beside it: {}", std::strerror(errno)));
  }
  Temporary_ = Name;
  RemoveOnInterrupt(Temporary_.c_str());
  GiveToSudoUser(Fd_);
}

void OutputTarget::Fail(std::string_view What, uint64_t Offset) const {
  throw RawdumpError(
      fmt::format("{} '{}' at offset {:#x} failed: {}", What, Path_, Offset, std::strerror(errno)));
}

void OutputTarget::Empty() {
  if (!Temporary_.empty() && ::ftruncate(Fd_, 0) != 0) {
    Fail("emptying", 0);
  }
}

void OutputTarget::Commit(uint64_t Size, Durability Kind) {
  // A hole at the end still counts for the file's size.
  if (!Temporary_.empty() && ::ftruncate(Fd_, static_cast<off_t>(Size)) != 0) {
    Fail("sizing", Size);
  }
  if (OwnsFd_) {
    // What is saved may be all that is left of the crash: on disk before the
    // name or the command says it is there. A pipe has nothing to sync.
    if (Kind == Durability::Synced && ::fsync(Fd_) != 0 && errno != EINVAL && errno != EROFS) {
      Fail("syncing", Size);
    }
    const int Fd = Fd_;
    Fd_ = -1;
    if (::close(Fd) != 0) {
      Fail("closing", Size);
    }
  }
  if (!Temporary_.empty()) {
    {
      const InterruptsHeld Held;
      if (::rename(Temporary_.c_str(), Target_.c_str()) != 0) {
        throw RawdumpError(fmt::format("renaming '{}' to '{}' failed: {}", Temporary_, Path_,
                                       std::strerror(errno)));
      }
      RemoveOnInterrupt(nullptr);
    }
    Temporary_.clear();
    const auto Folder = std::filesystem::path(Target_).parent_path();
    // The rename's own durability: the file's bytes are already synced, so this is best effort.
    const int Directory = Kind == Durability::Synced ? ::open(Folder.empty() ? "." : Folder.c_str(),
                                                              O_RDONLY | O_DIRECTORY)
                                                     : -1;
    if (Directory >= 0) {
      ::fsync(Directory);
      ::close(Directory);
    }
  }
  Committed_ = true;
}
