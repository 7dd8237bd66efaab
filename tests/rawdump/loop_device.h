// A loop device over a file, or over a stretch of it (standing in for a
// partition), detached at the end of the test. Made only where the machine
// can make one: as root, with loop support.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class LoopDevice {
 public:
  // Nothing when losetup cannot make one here; Length 0 is to the file's end.
  static std::optional<LoopDevice> Attach(const std::string &File, uint64_t Offset = 0,
                                          uint64_t Length = 0);
  ~LoopDevice();
  LoopDevice(LoopDevice &&Other) noexcept;
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;
  LoopDevice &operator=(LoopDevice &&) = delete;

  const std::string &Path() const { return Path_; }

 private:
  explicit LoopDevice(std::string Path) : Path_(std::move(Path)) {}
  std::string Path_;  // empty once moved from
};
