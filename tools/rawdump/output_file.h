// A file the tool writes from front to back (a core, an extract, a saved
// image); "-" is stdout. A regular file (or a new name) is written as a
// temporary in the same folder and renamed into place by Commit(), so a
// failure leaves whatever the path named untouched; in a fresh file, holes
// of the input and all-zero blocks stay holes. A pipe or a device is written
// in place, every byte, and never removed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/rawdump/byte_view.h"
#include "tools/rawdump/progress.h"

class OutputFile {
 public:
  // Opens Path, refusing the file that Input reads; "-" is StdoutDescriptor.
  OutputFile(const std::string &Path, const ByteSource &Input, int StdoutDescriptor);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void Write(std::span<const uint8_t> Bytes);
  void WriteZeros(uint64_t Count);
  // Appends Length bytes of From at Offset, which the caller has checked lie inside it.
  void Copy(const ByteView &From, uint64_t Offset, uint64_t Length, Progress &Meter);
  uint64_t Position() const { return Position_ + Buffer_.size(); }
  // Commit would put the output in place of an existing regular file.
  bool ReplacesAFile() const { return ReplacesAFile_; }
  // Makes the output whole and durable, and puts a temporary in place.
  void Commit();

 private:
  void OpenInPlace(const std::string &Path);
  void OpenTemporary(const std::string &Target);
  void Flush();
  void WriteAll(std::span<const uint8_t> Bytes);
  // Writes Bytes at the position, leaving each all-zero block of the file a hole.
  void WriteSparse(std::span<const uint8_t> Bytes);
  // Writes every byte of Bytes at the position.
  void WriteRun(std::span<const uint8_t> Bytes);
  // Returns the bytes copied before the kernel declined, so the next way goes on from there.
  template <typename KernelCopy>
  uint64_t CopyInKernel(KernelCopy Call, uint64_t Offset, uint64_t Length, Progress &Meter);
  void CopyThroughBuffer(const ByteView &From, uint64_t Offset, uint64_t Length, Progress &Meter);
  void CopySparse(const ByteView &From, uint64_t Offset, uint64_t Length, Progress &Meter);
  [[noreturn]] void Fail(std::string_view What) const;

  std::string Path_;       // as given, for messages
  std::string Target_;     // what Commit renames the temporary to
  std::string Temporary_;  // empty when written in place
  int Fd_ = -1;
  bool OwnsFd_ = true;     // stdout's stays open
  uint64_t Position_ = 0;  // Buffer_ follows it
  std::vector<uint8_t> Buffer_;
  bool Committed_ = false;
  bool ReplacesAFile_ = false;
};
