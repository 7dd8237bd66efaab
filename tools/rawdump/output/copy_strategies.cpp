#include "tools/rawdump/output/copy_strategies.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/aligned_buffer.h"
#include "tools/rawdump/image/data_stretches.h"

namespace {

constexpr size_t ChunkSize = 128 << 10;
// Copies go in steps this large so the meter moves and no call hits the kernel's 2 GiB cap.
constexpr uint64_t CopyStep = 64ull << 20;

bool KernelDeclines(int Error) {
  return Error == EXDEV || Error == EINVAL || Error == ENOSYS || Error == EOPNOTSUPP ||
         Error == EBADF;
}

// Returns the bytes copied before the kernel declined, so the next way goes on from there.
template <typename KernelCopy>
uint64_t CopyInKernel(FileSink &Sink, KernelCopy Call, uint64_t Offset, uint64_t Length,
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
      Sink.Fail("copy to");
    }
    if (Count == 0) {
      throw RawdumpError(fmt::format("copy to '{}' at offset {:#x} failed: the input shrank",
                                     Sink.Target().Name(), Sink.Position()));
    }
    Done += static_cast<uint64_t>(Count);
    Sink.Wrote(static_cast<uint64_t>(Count));
    Meter.Advance(static_cast<uint64_t>(Count));
  }
  return Done;
}

void CopyThroughBuffer(FileSink &Sink, const ByteView &From, uint64_t Offset, uint64_t Length,
                       AlignedBuffer &Chunk, Progress &Meter, const CopyWatch &Watch) {
  while (Length != 0) {
    // Pieces end on the output's page boundaries, so no page is written in two parts.
    const uint64_t ToBoundary =
        Chunk.size() - (Chunk.size() < HoleBlock ? 0 : Sink.Position() % HoleBlock);
    const auto Piece = Chunk.First(std::min<uint64_t>(Length, ToBoundary));
    if (!From.ReadInto(Offset, Piece)) {
      throw RawdumpError(fmt::format("copy to '{}': offset {:#x} lies outside the input",
                                     Sink.Target().Name(), From.Start() + Offset));
    }
    if (Watch) {
      Watch(Offset, Piece);
    }
    Sink.WriteThrough(Piece);
    Meter.Advance(Piece.size());
    Offset += Piece.size();
    Length -= Piece.size();
  }
}

// The input's holes are skipped unread and left holes; its data goes through
// the buffer, whose all-zero blocks are skipped unwritten.
void CopySparse(FileSink &Sink, const ByteView &From, uint64_t Offset, uint64_t Length,
                Progress &Meter, const CopyWatch &Watch) {
  AlignedBuffer Chunk(std::min<uint64_t>(Length, ChunkSize));
  ForEachStretch(From, Offset, Length, [&](uint64_t At, uint64_t Count, bool Hole) {
    if (Hole) {
      Sink.Skip(Count);
      Meter.Advance(Count);
      return;
    }
    CopyThroughBuffer(Sink, From, At, Count, Chunk, Meter, Watch);
  });
}

}  // namespace

void CopyInto(FileSink &Sink, const ByteView &From, uint64_t Offset, uint64_t Length,
              Progress &Meter, const CopyWatch &Watch) {
  const int In = From.Source().Descriptor();
  if (In >= 0) {
    // Doubles the kernel's read-ahead, as cp asks for, when the image is not in the page cache.
    ::posix_fadvise(In, static_cast<off_t>(From.Start() + Offset), static_cast<off_t>(Length),
                    POSIX_FADV_SEQUENTIAL);
  }
  if (Sink.KeepsHoles()) {
    CopySparse(Sink, From, Offset, Length, Meter, Watch);
    return;
  }
  if (In >= 0) {
    const int Out = Sink.Descriptor();
    const uint64_t Start = From.Start() + Offset;
    uint64_t Done = CopyInKernel(
        Sink,
        [&](off_t *InOffset, size_t Count) {
          return ::copy_file_range(In, InOffset, Out, nullptr, Count, 0);
        },
        Start, Length, Meter);
    if (Done < Length) {
      Done += CopyInKernel(
          Sink, [&](off_t *InOffset, size_t Count) { return ::sendfile(Out, In, InOffset, Count); },
          Start + Done, Length - Done, Meter);
    }
    Offset += Done;
    Length -= Done;
  }
  if (Length != 0) {
    AlignedBuffer Chunk(std::min<uint64_t>(Length, ChunkSize));
    CopyThroughBuffer(Sink, From, Offset, Length, Chunk, Meter, {});
  }
}
