#include "tools/rawdump/output/file_sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t BufferSize = 1 << 20;

// An OR of words a stretch at a time, which the compiler vectorises: one pass
// over the bytes, and a block of data is told at its first stretch.
bool IsZero(std::span<const uint8_t> Bytes) {
  constexpr size_t Stretch = 256;
  while (Bytes.size() >= Stretch) {
    uint64_t Any = 0;
    for (size_t At = 0; At < Stretch; At += sizeof(uint64_t)) {
      uint64_t Word;
      std::memcpy(&Word, Bytes.data() + At, sizeof(Word));
      Any |= Word;
    }
    if (Any != 0) {
      return false;
    }
    Bytes = Bytes.subspan(Stretch);
  }
  return std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t Byte) { return Byte == 0; });
}

}  // namespace

FileSink::FileSink(const OutputTarget &Target) : Target_(Target) { Buffer_.reserve(BufferSize); }

void FileSink::Write(std::span<const uint8_t> Bytes) {
  if (Buffer_.size() + Bytes.size() > BufferSize) {
    Flush();
  }
  if (Bytes.size() >= BufferSize) {
    WriteThrough(Bytes);
    return;
  }
  Buffer_.insert(Buffer_.end(), Bytes.begin(), Bytes.end());
}

void FileSink::WriteZeros(uint64_t Count) {
  static const std::vector<uint8_t> Zeros(HoleBlock);
  while (Count != 0) {
    const size_t Step = std::min<uint64_t>(Count, Zeros.size());
    Write(std::span(Zeros).first(Step));
    Count -= Step;
  }
}

void FileSink::Flush() {
  WriteThrough(Buffer_);
  Buffer_.clear();
}

void FileSink::WriteThrough(std::span<const uint8_t> Bytes) {
  if (KeepsHoles()) {
    WriteSparse(Bytes);
    return;
  }
  WriteRun(Bytes);
}

void FileSink::WriteRun(std::span<const uint8_t> Bytes) {
  while (!Bytes.empty()) {
    // A temporary may have holes skipped before this run; a pipe or device takes no offset.
    const ssize_t Count = KeepsHoles() ? ::pwrite(Descriptor(), Bytes.data(), Bytes.size(),
                                                  static_cast<off_t>(Position_))
                                       : ::write(Descriptor(), Bytes.data(), Bytes.size());
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      Fail("write to");
    }
    Position_ += static_cast<uint64_t>(Count);
    Bytes = Bytes.subspan(static_cast<size_t>(Count));
  }
}

void FileSink::WriteSparse(std::span<const uint8_t> Bytes) {
  // The bytes up to the next block boundary of the file, from From on.
  auto BlockAt = [&](size_t From) {
    return Bytes.subspan(
        From, std::min<uint64_t>(Bytes.size() - From, HoleBlock - (Position_ + From) % HoleBlock));
  };
  while (!Bytes.empty()) {
    const bool Zero = IsZero(BlockAt(0));
    size_t End = BlockAt(0).size();
    while (End < Bytes.size() && IsZero(BlockAt(End)) == Zero) {
      End += BlockAt(End).size();
    }
    if (Zero) {
      Position_ += End;
    } else {
      WriteRun(Bytes.first(End));
    }
    Bytes = Bytes.subspan(End);
  }
}
