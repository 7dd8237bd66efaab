// A file the tool writes from front to back (a core, an extract, a saved
// image): where it goes and how it replaces what the path named
// (output_target.h), its bytes and holes (file_sink.h), and copies of the
// input (copy_strategies.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/output/copy_strategies.h"
#include "tools/rawdump/output/file_sink.h"
#include "tools/rawdump/output/output_target.h"
#include "tools/rawdump/output/progress.h"

class OutputFile {
 public:
  // Opens Path, refusing the file that Input reads; "-" is StdoutDescriptor.
  OutputFile(const std::string &Path, const ByteSource &Input, int StdoutDescriptor)
      : Target_(Path, Input, StdoutDescriptor), Sink_(Target_) {}

  void Write(std::span<const uint8_t> Bytes) { Sink_.Write(Bytes); }
  void WriteZeros(uint64_t Count) { Sink_.WriteZeros(Count); }
  // Appends Length bytes of From at Offset, which the caller has checked lie inside it; Watch
  // as CopyInto shows it.
  void Copy(const ByteView &From, uint64_t Offset, uint64_t Length, Progress &Meter,
            const CopyWatch &Watch = {});
  // A fresh file, written at offsets with holes: Copy shows Watch every byte it reads.
  bool KeepsHoles() const { return Sink_.KeepsHoles(); }
  // Starts a file that KeepsHoles() again from nothing.
  void Rewind() {
    Sink_.Rewind();
    Target_.Empty();
  }
  uint64_t Position() const { return Sink_.Position(); }
  // Commit would put the output in place of an existing regular file.
  bool ReplacesAFile() const { return Target_.ReplacesAFile(); }
  // Throws, before anything is written, when the output is a device smaller than Bytes.
  void RequireRoom(uint64_t Bytes) const { Target_.RequireRoom(Bytes); }
  // Makes the output whole and durable (unless Scratch), and puts a temporary in place.
  void Commit(Durability Kind = Durability::Synced);

 private:
  OutputTarget Target_;
  FileSink Sink_;
};
