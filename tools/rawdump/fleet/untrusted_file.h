// Reading files and folders this tool did not write (a crash folder, a
// collector's tree, the pstore archive): regular files only, never through a
// symbolic link, never waiting on a FIFO or a device, and never more than a
// bound of bytes, so one planted file can neither hang nor exhaust a pass.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct UntrustedRead {
  std::optional<std::string> Bytes;  // the file's bytes, when it was read
  std::string Refusal;               // why it was not, otherwise
};

// Name relative to the folder open at AtFd (AT_FDCWD: the working folder).
// A file larger than Bound is refused, not cut.
UntrustedRead ReadUntrustedFile(int AtFd, const std::string &Name, uint64_t Bound);
UntrustedRead ReadUntrustedFile(const std::string &Path, uint64_t Bound);

// An open folder, reached without following a symbolic link at its last step.
class UntrustedFolder {
 public:
  // Fd() < 0 when it cannot be opened; Refusal() says why.
  UntrustedFolder(int AtFd, const std::string &Name);
  explicit UntrustedFolder(const std::string &Path) : UntrustedFolder(AT_FDCWD, Path) {}
  ~UntrustedFolder();
  UntrustedFolder(const UntrustedFolder &) = delete;
  UntrustedFolder &operator=(const UntrustedFolder &) = delete;

  int Fd() const { return Fd_; }
  const std::string &Refusal() const { return Refusal_; }

  enum class Kind { Folder, File, Other };
  // Each entry but "." and "..", with its kind as lstat tells it (symbolic
  // links are Other); false when the folder cannot be listed.
  bool List(const std::function<void(const std::string &Name, Kind Kind)> &Each) const;

 private:
  int Fd_ = -1;
  std::string Refusal_;
};

// Text from such a file or name, fit for a terminal: control bytes as \xNN.
std::string Printable(std::string_view Text);
