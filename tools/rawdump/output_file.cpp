#include "tools/rawdump/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/rawdump/interrupt_cleanup.h"
#include "tools/rawdump/rawdump_error.h"

namespace {

constexpr size_t BufferSize = 1 << 20;
constexpr size_t ChunkSize = 128 << 10;
// Copies go in steps this large so the meter moves and no call hits the kernel's 2 GiB cap.
constexpr uint64_t CopyStep = 64ull << 20;
// The unit of holes: a page, which every Linux filesystem's blocks divide.
constexpr uint64_t HoleBlock = 4096;

bool KernelDeclines(int Error) {
  return Error == EXDEV || Error == EINVAL || Error == ENOSYS || Error == EOPNOTSUPP ||
         Error == EBADF;
}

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

[[noreturn]] void Refuse(const std::string &Path, std::string_view Why) {
  throw RawdumpError(fmt::format("cannot write '{}': {}", Path, Why));
}

}  // namespace

OutputFile::OutputFile(const std::string &Path, const ByteSource &Input, int StdoutDescriptor)
    : Path_(Path == "-" ? "stdout" : Path) {
  struct stat Existing {};
  bool Exists = false;
  if (Path == "-") {
    if (StdoutDescriptor < 0) {
      Refuse(Path_, "there is no stdout here");
    }
    Fd_ = StdoutDescriptor;
    OwnsFd_ = false;
    Exists = ::fstat(Fd_, &Existing) == 0;
  } else if (::stat(Path.c_str(), &Existing) == 0) {
    Exists = true;
  } else if (errno != ENOENT) {
    Refuse(Path_, std::strerror(errno));
  }
  struct stat Source {};
  if (Exists && Input.Descriptor() >= 0 && ::fstat(Input.Descriptor(), &Source) == 0 &&
      Existing.st_dev == Source.st_dev && Existing.st_ino == Source.st_ino) {
    throw RawdumpError(fmt::format("'{}' is the input itself: it would be overwritten", Path_));
  }
  Buffer_.reserve(BufferSize);
  if (Path == "-") {
    return;
  }
  if (Exists && S_ISDIR(Existing.st_mode)) {
    Refuse(Path_, "it is a folder");
  }
  if (Exists && !S_ISREG(Existing.st_mode)) {
    OpenInPlace(Path);
    return;
  }
  struct stat Link {};
  if (!Exists && ::lstat(Path.c_str(), &Link) == 0) {
    Refuse(Path_, "it is a symbolic link to nothing");
  }
  // Through a symbolic link, the file it names is replaced and the link kept.
  std::error_code Error;
  const std::string Target = Exists ? std::filesystem::canonical(Path, Error).string() : Path;
  if (Error) {
    Refuse(Path_, Error.message());
  }
  ReplacesAFile_ = Exists;
  OpenTemporary(Target);
}

OutputFile::~OutputFile() {
  if (OwnsFd_ && Fd_ >= 0) {
    ::close(Fd_);
  }
  if (!Committed_ && !Temporary_.empty()) {
    RemoveOnInterrupt(nullptr);
    ::unlink(Temporary_.c_str());
  }
}

void OutputFile::OpenInPlace(const std::string &Path) {
  // No O_TRUNC and no O_CREAT: a device or pipe is only written to.
  Fd_ = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
  if (Fd_ < 0) {
    Refuse(Path_, std::strerror(errno));
  }
}

void OutputFile::OpenTemporary(const std::string &Target) {
  const std::filesystem::path TargetPath(Target);
  Target_ = Target;
  // mkostemp makes it 0600: a memory image holds whatever the machine held.
  std::string Name =
      (TargetPath.parent_path() / ("." + TargetPath.filename().string() + ".rawdump-XXXXXX"))
          .string();
  Fd_ = ::mkostemp(Name.data(), O_CLOEXEC);
  if (Fd_ < 0) {
    Refuse(Path_, fmt::format("cannot create a temporary beside it: {}", std::strerror(errno)));
  }
  Temporary_ = Name;
  RemoveOnInterrupt(Temporary_.c_str());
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
  static const std::vector<uint8_t> Zeros(HoleBlock);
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
  if (!Temporary_.empty()) {
    WriteSparse(Bytes);
    return;
  }
  WriteRun(Bytes);
}

void OutputFile::WriteRun(std::span<const uint8_t> Bytes) {
  while (!Bytes.empty()) {
    // A temporary may have holes skipped before this run; a pipe or device takes no offset.
    const ssize_t Count = Temporary_.empty() ? ::write(Fd_, Bytes.data(), Bytes.size())
                                             : ::pwrite(Fd_, Bytes.data(), Bytes.size(),
                                                        static_cast<off_t>(Position_));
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

void OutputFile::WriteSparse(std::span<const uint8_t> Bytes) {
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
    // Doubles the kernel's read-ahead, as cp asks for, when the image is not in the page cache.
    ::posix_fadvise(In, static_cast<off_t>(From.Start() + Offset), static_cast<off_t>(Length),
                    POSIX_FADV_SEQUENTIAL);
  }
  if (!Temporary_.empty()) {
    CopySparse(From, Offset, Length, Meter);
    return;
  }
  if (In >= 0) {
    const uint64_t Start = From.Start() + Offset;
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
  std::vector<uint8_t> Chunk(std::min<uint64_t>(Length, ChunkSize));
  while (Length != 0) {
    // Pieces end on the output's page boundaries, so no page is written in two parts.
    const uint64_t ToBoundary =
        Chunk.size() - (Chunk.size() < HoleBlock ? 0 : Position_ % HoleBlock);
    const auto Piece = std::span(Chunk).first(std::min<uint64_t>(Length, ToBoundary));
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

// The input's holes are skipped unread; its data goes through the buffer,
// whose all-zero blocks are skipped unwritten. Data is taken a window at a
// time: SEEK_HOLE in a file without holes walks all the rest of it.
void OutputFile::CopySparse(const ByteView &From, uint64_t Offset, uint64_t Length,
                            Progress &Meter) {
  const int In = From.Source().Descriptor();
  const uint64_t Start = From.Start() + Offset;
  bool KnowsHoles = In >= 0;
  uint64_t Done = 0;
  while (Done < Length) {
    if (KnowsHoles) {
      const off_t Data = ::lseek(In, static_cast<off_t>(Start + Done), SEEK_DATA);
      // ENXIO: nothing but hole up to the end. Any other error: the filesystem cannot tell.
      KnowsHoles = Data >= 0 || errno == ENXIO;
      const uint64_t Hole =
          Data >= 0 ? std::min<uint64_t>(Data - (Start + Done), Length - Done) : Length - Done;
      if (KnowsHoles && Hole != 0) {
        Position_ += Hole;
        Done += Hole;
        Meter.Advance(Hole);
        continue;
      }
    }
    const uint64_t Window = std::min<uint64_t>(Length - Done, CopyStep);
    CopyThroughBuffer(From, Offset + Done, Window, Meter);
    Done += Window;
  }
}

void OutputFile::Commit() {
  Flush();
  // A hole at the end still counts for the file's size.
  if (!Temporary_.empty() && ::ftruncate(Fd_, static_cast<off_t>(Position_)) != 0) {
    Fail("sizing");
  }
  if (OwnsFd_) {
    // What is saved may be all that is left of the crash: on disk before the
    // name or the command says it is there. A pipe has nothing to sync.
    if (::fsync(Fd_) != 0 && errno != EINVAL && errno != EROFS) {
      Fail("syncing");
    }
    const int Fd = Fd_;
    Fd_ = -1;
    if (::close(Fd) != 0) {
      Fail("closing");
    }
  }
  if (!Temporary_.empty()) {
    if (::rename(Temporary_.c_str(), Target_.c_str()) != 0) {
      Fail(fmt::format("renaming '{}' to", Temporary_));
    }
    RemoveOnInterrupt(nullptr);
    Temporary_.clear();
    const auto Folder = std::filesystem::path(Target_).parent_path();
    const int Directory = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY);
    // The rename's own durability: the file's bytes are already synced, so this is best effort.
    if (Directory >= 0) {
      ::fsync(Directory);
      ::close(Directory);
    }
  }
  Committed_ = true;
}
