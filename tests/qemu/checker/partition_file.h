// Bounds-checked reads of one partition inside a disk image file.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

class PartitionFile {
 public:
  PartitionFile(const std::string &Path, std::uint64_t Start, std::uint64_t Size);

  bool IsOpen() const { return Stream_.is_open(); }
  std::uint64_t Size() const { return Size_; }

  // Nothing when [Offset, Offset + Count) leaves the partition or the read fails.
  std::optional<std::vector<std::uint8_t>> ReadAt(std::uint64_t Offset, std::uint64_t Count);

  template <typename T>
  std::optional<T> ReadStruct(std::uint64_t Offset);

  bool WriteAt(std::uint64_t Offset, const std::vector<std::uint8_t> &Bytes);

 private:
  std::fstream Stream_;
  std::uint64_t Start_;
  std::uint64_t Size_;
};

template <typename T>
std::optional<T> PartitionFile::ReadStruct(std::uint64_t Offset) {
  auto Bytes = ReadAt(Offset, sizeof(T));
  if (!Bytes) {
    return std::nullopt;
  }
  T Value;
  std::copy(Bytes->begin(), Bytes->end(), reinterpret_cast<std::uint8_t *>(&Value));
  return Value;
}
