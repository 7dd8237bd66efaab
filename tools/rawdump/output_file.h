// A file the tool writes from front to back (a core, an extracted piece).
// Bulk bytes go through the kernel's copy paths; the file is removed again
// unless Commit() is reached, so a failure leaves no half-written output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/rawdump/byte_view.h"
#include "tools/rawdump/progress.h"

class OutputFile {
 public:
  // Creates or truncates Path, refusing the file that Input reads.
  OutputFile(const std::string &Path, const ByteSource &Input);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void Write(std::span<const uint8_t> Bytes);
  void WriteZeros(uint64_t Count);
  // Appends Length bytes of From at Offset, which the caller has checked lie inside it.
  void Copy(const ByteView &From, uint64_t Offset, uint64_t Length, Progress &Meter);
  uint64_t Position() const { return Position_ + Buffer_.size(); }
  void Commit();

 private:
  void Flush();
  void WriteAll(std::span<const uint8_t> Bytes);
  // Returns the bytes copied before the kernel declined, so the next way goes on from there.
  template <typename KernelCopy>
  uint64_t CopyInKernel(KernelCopy Call, uint64_t Offset, uint64_t Length, Progress &Meter);
  void CopyThroughBuffer(const ByteView &From, uint64_t Offset, uint64_t Length, Progress &Meter);
  [[noreturn]] void Fail(std::string_view What) const;

  std::string Path_;
  int Fd_ = -1;
  uint64_t Position_ = 0;  // of the descriptor; Buffer_ follows it
  std::vector<uint8_t> Buffer_;
  bool Committed_ = false;
};
