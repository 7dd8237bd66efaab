// What reading a table costs in memory: a hostile image may hold millions
// of sections, so the tool keeps at most 32 bytes a section beyond a small
// fixed amount, and refuses a count the input cannot hold before taking any.
// A program of its own, as it counts every allocation through operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <streambuf>

#include "tests/support/image_builder.h"
#include "tools/rawdump/commands/image_commands.h"
#include "tools/rawdump/image/dump_image.h"

namespace {

std::atomic<size_t> LiveBytes{0}, PeakBytes{0};
constexpr size_t Header = alignof(std::max_align_t);

}  // namespace

void *operator new(size_t Size) {
  auto *Block = static_cast<unsigned char *>(std::malloc(Size + Header));
  if (Block == nullptr) {
    throw std::bad_alloc();
  }
  *reinterpret_cast<size_t *>(Block) = Size;
  const size_t Live = LiveBytes += Size;
  for (size_t Peak = PeakBytes; Live > Peak && !PeakBytes.compare_exchange_weak(Peak, Live);) {
  }
  return Block + Header;
}

void operator delete(void *Pointer) noexcept {
  if (Pointer != nullptr) {
    auto *Block = static_cast<unsigned char *>(Pointer) - Header;
    LiveBytes -= *reinterpret_cast<size_t *>(Block);
    std::free(Block);
  }
}

void *operator new[](size_t Size) { return operator new(Size); }
void operator delete[](void *Pointer) noexcept { operator delete(Pointer); }
void operator delete(void *Pointer, size_t) noexcept { operator delete(Pointer); }
void operator delete[](void *Pointer, size_t) noexcept { operator delete(Pointer); }

namespace {

// Bytes allocated at the peak of Work beyond what was live before it.
template <typename Work>
size_t PeakOf(Work &&Run) {
  const size_t Before = LiveBytes;
  PeakBytes = Before;
  Run();
  return PeakBytes - Before;
}

class Discard : public std::streambuf {
 protected:
  int overflow(int Char) override { return Char; }
  std::streamsize xsputn(const char *, std::streamsize Count) override { return Count; }
};

constexpr uint32_t Sections = 400000;
constexpr size_t Fixed = 1 << 20;

std::vector<uint8_t> ManyEmptyRanges() {
  ImageBuilder Builder;
  for (uint32_t Index = 0; Index < Sections; ++Index) {
    Builder.Range(0x1000 * uint64_t{Index}, 0);
  }
  return Builder.Build();
}

TEST(MemoryTest, ReadingATableKeepsAtMost32BytesASection) {
  auto Image = ManyEmptyRanges();
  MemorySource Source(Image);
  size_t Kept = 0;
  const size_t Peak = PeakOf([&] {
    const DumpImage Read = ReadDumpImage(ByteView(Source));
    ASSERT_TRUE(Read.Valid());
    Kept = Read.Ranges.size();
  });
  EXPECT_EQ(Kept, Sections);
  EXPECT_LE(Peak, size_t{32} * Sections + Fixed);
}

TEST(MemoryTest, EveryCommandThatListsTheTableStreamsIt) {
  auto Image = ManyEmptyRanges();
  MemorySource Source(Image);
  Discard Sink;
  std::ostream Out(&Sink), Err(&Sink);
  for (bool Json : {false, true}) {
    for (const ImageCommand &Command :
         {ImageCommand(InfoOptions{.Json = Json}), ImageCommand(VerifyOptions{.Json = Json})}) {
      Output Streams{Out, Err, false, {}};
      int ExitCode = -1;
      const size_t Peak = PeakOf(
          [&] { ExitCode = ::Run({.Path = "many.img"}, Command, Source, Streams).ExitCode; });
      EXPECT_EQ(ExitCode, 0);
      EXPECT_LE(Peak, size_t{32} * Sections + Fixed)
          << (Json ? "json " : "text ") << (Command.index() == 0 ? "info" : "verify");
    }
  }
}

TEST(MemoryTest, ACountTheInputCannotHoldTakesNothing) {
  auto Image = ImageBuilder().Build();
  Image.resize(1 << 20);
  Poke<uint32_t>(Image, 52, 0xFFFFFFFF);    // SectionCount
  Poke<uint64_t>(Image, 36, Image.size());  // DumpSize
  MemorySource Source(Image);
  const size_t Peak = PeakOf([&] { EXPECT_FALSE(ReadDumpImage(ByteView(Source)).Valid()); });
  EXPECT_LE(Peak, 4096u);
}

}  // namespace
