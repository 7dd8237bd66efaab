#include "tools/rawdump/fleet/synced_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

[[noreturn]] void Fail(const std::string &What, const std::string &Path, int Error) {
  throw RawdumpError(fmt::format("{} '{}' failed: {}", What, Path, std::strerror(Error)));
}

void WriteAll(int Fd, const std::string &Bytes, const std::string &Path) {
  for (size_t Written = 0; Written < Bytes.size();) {
    const ssize_t Put = ::write(Fd, Bytes.data() + Written, Bytes.size() - Written);
    if (Put < 0 && errno == EINTR) {
      continue;
    }
    if (Put <= 0) {
      Fail("writing", Path, Put < 0 ? errno : ENOSPC);
    }
    Written += static_cast<size_t>(Put);
  }
  if (::fsync(Fd) != 0) {
    Fail("syncing", Path, errno);
  }
}

}  // namespace

void WriteSyncedFile(const std::string &Folder, const std::string &Name, const std::string &Bytes) {
  const std::string Final = Folder + "/" + Name;
  const std::string Temporary = Folder + "/." + Name + ".new";
  // O_EXCL after an unlink: never through a link someone left under the temporary's name.
  ::unlink(Temporary.c_str());
  const int Fd =
      ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) {
    Fail("creating", Temporary, errno);
  }
  try {
    WriteAll(Fd, Bytes, Temporary);
  } catch (...) {
    ::close(Fd);
    ::unlink(Temporary.c_str());
    throw;
  }
  ::close(Fd);
  if (::rename(Temporary.c_str(), Final.c_str()) != 0) {
    const int Error = errno;
    ::unlink(Temporary.c_str());
    Fail("renaming into", Final, Error);
  }
  const int FolderFd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FolderFd < 0) {
    Fail("opening", Folder, errno);
  }
  const bool Synced = ::fsync(FolderFd) == 0;
  const int Error = errno;
  ::close(FolderFd);
  if (!Synced) {
    Fail("syncing", Folder, Error);
  }
}
