/*
 * Reads and writes byte ranges of one partition through a single stream over the whole disk image.
 * Offsets count from the partition's start, which is added only after the range has been checked
 * against the partition's size.
 */
#include "tests/qemu/checker/partition_file.h"

PartitionFile::PartitionFile(const std::string &Path, std::uint64_t Start, std::uint64_t Size)
    : Stream_(Path, std::ios::in | std::ios::out | std::ios::binary), Start_(Start), Size_(Size) {}

std::optional<std::vector<std::uint8_t>> PartitionFile::ReadAt(std::uint64_t Offset,
                                                               std::uint64_t Count) {
  // Subtracting cannot wrap once Offset is known to be within Size_, as Offset + Count could. With
  // size 100 and offset 90, a count of 10 passes and 11 is refused.
  if (Offset > Size_ || Count > Size_ - Offset) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> Bytes(Count);
  // Error bits left by an earlier failed call would make the seek and the read fail too.
  Stream_.clear();
  Stream_.seekg(static_cast<std::streamoff>(Start_ + Offset));
  Stream_.read(reinterpret_cast<char *>(Bytes.data()), static_cast<std::streamsize>(Count));
  if (!Stream_ || static_cast<std::uint64_t>(Stream_.gcount()) != Count) {
    return std::nullopt;
  }
  return Bytes;
}

bool PartitionFile::WriteAt(std::uint64_t Offset, const std::vector<std::uint8_t> &Bytes) {
  if (Offset > Size_ || Bytes.size() > Size_ - Offset) {
    return false;
  }
  Stream_.clear();
  Stream_.seekp(static_cast<std::streamoff>(Start_ + Offset));
  Stream_.write(reinterpret_cast<const char *>(Bytes.data()),
                static_cast<std::streamsize>(Bytes.size()));
  // Flushed before the state is tested, so that a failure to write out buffered bytes also returns
  // false.
  Stream_.flush();
  return static_cast<bool>(Stream_);
}
