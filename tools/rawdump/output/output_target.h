// Where an output goes: "-" is stdout; a pipe or a device is written in
// place and never removed, and a device only when it is not in use (mounted,
// say) and does not overlap the input; a regular file (or a new name) is written as a
// temporary in the same folder and renamed into place by Commit(), so a
// failure leaves whatever the path named untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/rawdump/image/byte_source.h"

// Scratch: a file removed once read, which nothing after a crash needs.
enum class Durability { Synced, Scratch };

class OutputTarget {
 public:
  // Opens Path, refusing the file that Input reads; "-" is StdoutDescriptor.
  OutputTarget(const std::string &Path, const ByteSource &Input, int StdoutDescriptor);
  ~OutputTarget();
  OutputTarget(const OutputTarget &) = delete;
  OutputTarget &operator=(const OutputTarget &) = delete;

  int Descriptor() const { return Fd_; }
  // The path as given, for messages.
  const std::string &Name() const { return Path_; }
  // A fresh temporary: written at offsets, with holes where nothing is written.
  bool IsTemporary() const { return !Temporary_.empty(); }
  // Commit would put the output in place of an existing regular file.
  bool ReplacesAFile() const { return ReplacesAFile_; }
  // Throws, before anything is written, when the output is a device smaller than Bytes.
  void RequireRoom(uint64_t Bytes) const;
  // Drops all that a temporary holds, to be written again from the start.
  void Empty();
  // Sizes a temporary to Size, makes the output durable unless Scratch, and
  // puts a temporary in place.
  void Commit(uint64_t Size, Durability Kind = Durability::Synced);
  // Throws the failure of What at Offset, with the system's reason.
  [[noreturn]] void Fail(std::string_view What, uint64_t Offset) const;

 private:
  void OpenInPlace(const std::string &Path, bool Device);
  void OpenTemporary(const std::string &Target);

  std::string Path_;       // as given, for messages
  std::string Target_;     // what Commit renames the temporary to
  std::string Temporary_;  // empty when written in place
  int Fd_ = -1;
  bool OwnsFd_ = true;  // stdout's stays open
  bool Committed_ = false;
  bool ReplacesAFile_ = false;
  std::optional<uint64_t> DeviceSize_;
};
