// A disk image file in the temporary directory, for real tools to write and
// tests to load; removed when this goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DiskImageFile {
 public:
  // A sparse file of Size bytes.
  explicit DiskImageFile(uint64_t Size);
  ~DiskImageFile();
  DiskImageFile(const DiskImageFile &) = delete;
  DiskImageFile &operator=(const DiskImageFile &) = delete;

  const std::string &Path() const { return Path_; }
  // Runs Program with Arguments and then this file's path: its standard
  // output when it exits with status 0, else nullopt.
  std::optional<std::string> RunOn(const std::string &Program,
                                   const std::vector<std::string> &Arguments) const;

 private:
  std::string Path_;
};
