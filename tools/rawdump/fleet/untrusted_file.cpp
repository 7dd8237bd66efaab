#include "tools/rawdump/fleet/untrusted_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::string Reason(int Error) { return std::strerror(Error); }

}  // namespace

UntrustedRead ReadUntrustedFile(int AtFd, const std::string &Name, uint64_t Bound) {
  // O_NONBLOCK: a FIFO fails the type check below instead of waiting for a writer.
  const int Fd = ::openat(AtFd, Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (Fd < 0) {
    return {std::nullopt, errno == ELOOP ? "a symbolic link, not followed" : Reason(errno)};
  }
  UntrustedRead Result;
  struct stat Status {};
  if (::fstat(Fd, &Status) != 0) {
    Result.Refusal = Reason(errno);
  } else if (!S_ISREG(Status.st_mode)) {
    Result.Refusal = "not a regular file";
  } else if (static_cast<uint64_t>(Status.st_size) > Bound) {
    Result.Refusal = "larger than " + std::to_string(Bound) + " bytes";
  } else {
    // Room for the size fstat gave and one byte more, up to one byte past the
    // bound: a file that grew since fstat is read on (the room doubled), and
    // refused once it passes the bound. A small file costs no bound-sized buffer.
    const uint64_t Cap = Bound + 1;
    std::string Bytes(
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(Status.st_size) + 1, Cap)),
        '\0');
    size_t Filled = 0;
    for (;;) {
      if (Filled == Bytes.size()) {
        if (Bytes.size() == Cap) {
          break;
        }
        Bytes.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{Bytes.size()} * 2, Cap)));
      }
      const ssize_t Got = ::read(Fd, Bytes.data() + Filled, Bytes.size() - Filled);
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got < 0) {
        Result.Refusal = Reason(errno);
        break;
      }
      if (Got == 0) {
        break;
      }
      Filled += static_cast<size_t>(Got);
    }
    if (Result.Refusal.empty() && Filled > Bound) {
      Result.Refusal = "larger than " + std::to_string(Bound) + " bytes";
    } else if (Result.Refusal.empty()) {
      Bytes.resize(Filled);
      Result.Bytes = std::move(Bytes);
    }
  }
  ::close(Fd);
  return Result;
}

UntrustedRead ReadUntrustedFile(const std::string &Path, uint64_t Bound) {
  return ReadUntrustedFile(AT_FDCWD, Path, Bound);
}

UntrustedFolder::UntrustedFolder(int AtFd, const std::string &Name) {
  Fd_ = ::openat(AtFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd_ < 0) {
    Refusal_ = errno == ELOOP     ? "a symbolic link, not followed"
               : errno == ENOTDIR ? "not a folder"
                                  : Reason(errno);
  }
}

UntrustedFolder::~UntrustedFolder() {
  if (Fd_ >= 0) {
    ::close(Fd_);
  }
}

bool UntrustedFolder::List(
    const std::function<void(const std::string &Name, Kind Kind)> &Each) const {
  // fdopendir takes the descriptor it is given: list through a copy.
  const int Copy = ::dup(Fd_);
  if (Copy < 0) {
    return false;
  }
  DIR *Listing = ::fdopendir(Copy);
  if (Listing == nullptr) {
    ::close(Copy);
    return false;
  }
  ::rewinddir(Listing);
  while (const dirent *Entry = ::readdir(Listing)) {
    const std::string Name = Entry->d_name;
    if (Name == "." || Name == "..") {
      continue;
    }
    unsigned char Type = Entry->d_type;
    if (Type == DT_UNKNOWN) {
      struct stat Status {};
      if (::fstatat(Fd_, Entry->d_name, &Status, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      Type = S_ISDIR(Status.st_mode) ? DT_DIR : S_ISREG(Status.st_mode) ? DT_REG : DT_LNK;
    }
    Each(Name, Type == DT_DIR ? Kind::Folder : Type == DT_REG ? Kind::File : Kind::Other);
  }
  ::closedir(Listing);
  return true;
}

std::string Printable(std::string_view Text) {
  std::string Shown;
  for (const char Byte : Text) {
    const auto Code = static_cast<unsigned char>(Byte);
    if (Code < 0x20 || Code == 0x7f) {
      static constexpr char Hex[] = "0123456789abcdef";
      Shown += "\\x";
      Shown += Hex[Code >> 4];
      Shown += Hex[Code & 15];
    } else {
      Shown += Byte;
    }
  }
  return Shown;
}
