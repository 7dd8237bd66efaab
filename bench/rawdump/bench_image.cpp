#include "bench_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "format/raw_dump_format.h"
#include "tests/support/image_builder.h"

namespace {

void WriteAll(int Fd, const void *Bytes, size_t Length) {
  auto *Next = static_cast<const uint8_t *>(Bytes);
  while (Length != 0) {
    const ssize_t Count = ::write(Fd, Next, Length);
    // A short write resumes after the bytes taken; a zero count throws too, so the loop cannot
    // spin.
    if (Count <= 0) {
      throw std::runtime_error("cannot write the benchmark image");
    }
    Next += Count;
    Length -= static_cast<size_t>(Count);
  }
}

// Writes the pages of Bytes that hold data at Offset, leaving the zero ones holes.
void WriteDataPages(int Fd, const uint8_t *Bytes, size_t Length, uint64_t Offset) {
  constexpr size_t Page = RawDumpPageSize;
  for (size_t At = 0; At < Length;) {
    const auto Zero = [&](size_t From) {
      const uint8_t *Start = Bytes + From, *End = Bytes + std::min(From + Page, Length);
      return std::all_of(Start, End, [](uint8_t Byte) { return Byte == 0; });
    };
    size_t End = At;
    while (End < Length && !Zero(End)) {
      End += std::min(Page, Length - End);
    }
    for (size_t Done = At; Done < End;) {
      const ssize_t Count =
          ::pwrite(Fd, Bytes + Done, End - Done, static_cast<off_t>(Offset + Done));
      if (Count <= 0) {
        throw std::runtime_error("cannot write the benchmark image");
      }
      Done += static_cast<size_t>(Count);
    }
    At = End == At ? At + std::min(Page, Length - At) : End;
  }
}

// An ELF note named VMCOREINFO, as the kernel's crash_save_vmcoreinfo makes it.
void WriteKernelNote(int Fd, uint64_t Offset) {
  constexpr char Text[] = "OSRELEASE=6.1.0-bench-amd64\nPAGESIZE=4096\n";
  constexpr uint32_t TextBytes = sizeof(Text) - 1;
  std::vector<uint8_t> Note(12 + 12 + (TextBytes + 3) / 4 * 4);
  const uint32_t Header[3] = {11, TextBytes, 0};
  std::memcpy(Note.data(), Header, sizeof(Header));
  std::memcpy(Note.data() + 12, "VMCOREINFO", 11);
  std::memcpy(Note.data() + 24, Text, TextBytes);
  if (::pwrite(Fd, Note.data(), Note.size(), static_cast<off_t>(Offset)) !=
      static_cast<ssize_t>(Note.size())) {
    throw std::runtime_error("cannot write the benchmark image");
  }
}

}  // namespace

uint64_t WriteBenchImage(const std::string &Path, const BenchImage &Shape) {
  constexpr uint32_t Contexts = 4;
  if (Shape.RangeBytes % RawDumpPageSize != 0) {
    throw std::runtime_error("a benchmark range is whole pages");
  }
  ImageBuilder Builder;
  for (uint32_t Index = 0; Index < Shape.Ranges; ++Index) {
    Builder.Range((1 << 20) + Index * Shape.RangeBytes, Shape.RangeBytes / RawDumpPageSize);
  }
  Builder.Context(Contexts);
  if (Shape.KernelNote) {
    Builder.OsData(1 << 20);
  }
  const std::vector<uint8_t> Records = Builder.Records();
  const uint64_t Offset = Builder.Size();

  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) {
    throw std::runtime_error("cannot create " + Path);
  }
  WriteAll(Fd, Records.data(), Records.size());
  const uint64_t DataBytes = Offset - Records.size();
  if (Shape.Fill == BenchFill::Holes) {
    if (::ftruncate(Fd, static_cast<off_t>(Offset)) != 0) {
      throw std::runtime_error("cannot size " + Path);
    }
  } else {
    constexpr size_t Page = RawDumpPageSize / sizeof(uint64_t);
    std::vector<uint64_t> Chunk((8 << 20) / sizeof(uint64_t));
    uint64_t State = 0x9E3779B97F4A7C15, Pages = 0;
    for (uint64_t Done = 0; Done < DataBytes;) {
      for (size_t Word = 0; Word < Chunk.size(); Word += Page, ++Pages) {
        const bool Data = Shape.Fill == BenchFill::Random || Pages % 100 < BenchDataPagesPerHundred;
        for (size_t Index = Word; Index < Word + Page; ++Index) {
          State ^= State << 13;
          State ^= State >> 7;
          State ^= State << 17;
          Chunk[Index] = Data ? State : 0;
        }
      }
      const uint64_t Step = std::min<uint64_t>(DataBytes - Done, Chunk.size() * sizeof(uint64_t));
      if (Shape.Fill == BenchFill::Sparse) {
        WriteDataPages(Fd, reinterpret_cast<const uint8_t *>(Chunk.data()), Step,
                       Records.size() + Done);
      } else {
        WriteAll(Fd, Chunk.data(), Step);
      }
      Done += Step;
    }
    if (::ftruncate(Fd, static_cast<off_t>(Offset)) != 0) {
      throw std::runtime_error("cannot size " + Path);
    }
  }
  if (Shape.KernelNote) {
    WriteKernelNote(Fd, Records.size());
  }
  ::close(Fd);
  return Offset;
}
