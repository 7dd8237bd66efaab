#include "tools/rawdump/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/rawdump/rawdump_error.h"

namespace {

constexpr size_t BufferSize = 1 << 20;
// Copies go in steps this large so the meter moves and no call hits the kernel's 2 GiB cap.
constexpr uint64_t CopyStep = 64ull << 20;

bool KernelDeclines(int Error) {
  return Error == EXDEV || Error == EINVAL || Error == ENOSYS || Error == EOPNOTSUPP ||
         Error == EBADF;
}

}  // namespace

OutputFile::OutputFile(const std::string &Path, const ByteSource &Input) : Path_(Path) {
  struct stat Existing {
  }, Source{};
  if (Input.Descriptor() >= 0 && ::stat(Path.c_str(), &Existing) == 0 &&
      ::fstat(Input.Descriptor(), &Source) == 0 && Existing.st_dev == Source.st_dev &&
      Existing.st_ino == Source.st_ino) {
    throw RawdumpError(fmt::format("'{}' is the input itself: it would be overwritten", Path));
  }
  // A memory image holds whatever the machine held: keep it private.
  Fd_ = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd_ < 0) {
    throw RawdumpError(fmt::format("cannot create '{}': {}", Path, std::strerror(errno)));
  }
  Buffer_.reserve(BufferSize);
}

OutputFile::~OutputFile() {
  if (Fd_ >= 0) {
    ::close(Fd_);
  }
  if (!Committed_) {
    ::unlink(Path_.c_str());
  }
}

void OutputFile::Fail(std::string_view What) const {
  throw RawdumpError(fmt::format("{} '{}' at offset {:#x} failed: {}", What, Path_, Position_,
                                 std::strerror(errno)));
}

void OutputFile::Write(std::span<const uint8_t> Bytes) {
  if (Buffer_.size() + Bytes.size() > BufferSize) {
    Flush();
  }
  if (Bytes.size() >= BufferSize) {
    WriteAll(Bytes);
    return;
  }
  Buffer_.insert(Buffer_.end(), Bytes.begin(), Bytes.end());
}

void OutputFile::WriteZeros(uint64_t Count) {
  static const std::vector<uint8_t> Zeros(4096);
  while (Count != 0) {
    const size_t Step = std::min<uint64_t>(Count, Zeros.size());
    Write(std::span(Zeros).first(Step));
    Count -= Step;
  }
}

void OutputFile::Flush() {
  WriteAll(Buffer_);
  Buffer_.clear();
}

void OutputFile::WriteAll(std::span<const uint8_t> Bytes) {
  while (!Bytes.empty()) {
    const ssize_t Count = ::write(Fd_, Bytes.data(), Bytes.size());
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

template <typename KernelCopy>
uint64_t OutputFile::CopyInKernel(KernelCopy Call, uint64_t Offset, uint64_t Length,
                                  Progress &Meter) {
  uint64_t Done = 0;
  while (Done < Length) {
    auto InOffset = static_cast<off_t>(Offset + Done);
    const ssize_t Count = Call(&InOffset, std::min(Length - Done, CopyStep));
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count < 0 && KernelDeclines(errno)) {
      break;
    }
    if (Count < 0) {
      Fail("copy to");
    }
    if (Count == 0) {
      throw RawdumpError(
          fmt::format("copy to '{}' at offset {:#x} failed: the input shrank", Path_, Position_));
    }
    Done += static_cast<uint64_t>(Count);
    Position_ += static_cast<uint64_t>(Count);
    Meter.Advance(static_cast<uint64_t>(Count));
  }
  return Done;
}

void OutputFile::Copy(const ByteView &From, uint64_t Offset, uint64_t Length, Progress &Meter) {
  Flush();
  const int In = From.Source().Descriptor();
  if (In >= 0) {
    const uint64_t Start = From.Start() + Offset;
    // Doubles the kernel's read-ahead, as cp asks for, when the image is not in the page cache.
    ::posix_fadvise(In, static_cast<off_t>(Start), static_cast<off_t>(Length),
                    POSIX_FADV_SEQUENTIAL);
    uint64_t Done = CopyInKernel(
        [&](off_t *InOffset, size_t Count) {
          return ::copy_file_range(In, InOffset, Fd_, nullptr, Count, 0);
        },
        Start, Length, Meter);
    if (Done < Length) {
      Done += CopyInKernel(
          [&](off_t *InOffset, size_t Count) { return ::sendfile(Fd_, In, InOffset, Count); },
          Start + Done, Length - Done, Meter);
    }
    Offset += Done;
    Length -= Done;
  }
  CopyThroughBuffer(From, Offset, Length, Meter);
}

void OutputFile::CopyThroughBuffer(const ByteView &From, uint64_t Offset, uint64_t Length,
                                   Progress &Meter) {
  std::vector<uint8_t> Chunk(std::min<uint64_t>(Length, BufferSize));
  while (Length != 0) {
    const auto Piece = std::span(Chunk).first(std::min<uint64_t>(Length, Chunk.size()));
    if (!From.ReadInto(Offset, Piece)) {
      throw RawdumpError(fmt::format("copy to '{}': offset {:#x} lies outside the input", Path_,
                                     From.Start() + Offset));
    }
    WriteAll(Piece);
    Meter.Advance(Piece.size());
    Offset += Piece.size();
    Length -= Piece.size();
  }
}

void OutputFile::Commit() {
  Flush();
  const int Fd = Fd_;
  Fd_ = -1;
  if (::close(Fd) != 0) {
    Fail("closing");
  }
  Committed_ = true;
}
