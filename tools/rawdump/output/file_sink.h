// The bytes of an output, written front to back through a buffer into a
// descriptor. A sink that keeps holes (a fresh file) writes at offsets and
// leaves each all-zero block a hole; any other (a pipe, a device) is written
// every byte, in order. The copy strategies write into it too.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/rawdump/output/output_target.h"

class FileSink {
 public:
  explicit FileSink(const OutputTarget &Target);

  void Write(std::span<const uint8_t> Bytes);
  void WriteZeros(uint64_t Count);
  // Writes what the buffer holds; the unbuffered calls below expect it empty.
  void Flush();
  // Writes Bytes at the position, unbuffered.
  void WriteThrough(std::span<const uint8_t> Bytes);
  // Leaves Count bytes at the position a hole; only when KeepsHoles().
  void Skip(uint64_t Count) { Position_ += Count; }
  // Counts Count bytes that the kernel copied into Descriptor() at the position.
  void Wrote(uint64_t Count) { Position_ += Count; }

  // Back to the start, what was written forgotten; the target must be emptied too.
  void Rewind() {
    Position_ = 0;
    Buffer_.clear();
  }

  uint64_t Position() const { return Position_ + Buffer_.size(); }
  bool KeepsHoles() const { return Target_.IsTemporary(); }
  int Descriptor() const { return Target_.Descriptor(); }
  const OutputTarget &Target() const { return Target_; }
  [[noreturn]] void Fail(std::string_view What) const { Target_.Fail(What, Position_); }

 private:
  // Writes Bytes at the position, leaving each all-zero block of the file a hole.
  void WriteSparse(std::span<const uint8_t> Bytes);
  // Writes every byte of Bytes at the position.
  void WriteRun(std::span<const uint8_t> Bytes);

  const OutputTarget &Target_;
  uint64_t Position_ = 0;  // Buffer_ follows it
  std::vector<uint8_t> Buffer_;
};

// The unit of holes: a page, which every Linux filesystem's blocks divide.
constexpr uint64_t HoleBlock = 4096;
