// A saved dump keeps its zero pages as holes: a file's holes are found
// (SEEK_DATA, SEEK_HOLE) and never read, wherever they fall against the
// copy's windows; its output has the same holes and the same bytes as a copy
// of the same image from memory; and where the filesystem cannot tell its
// holes, everything is read and zero pages still become holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/rawdump/recording_source.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t RangePages = 70 * MiB / 4096;

struct Stretch {
  uint64_t Offset, Length;
};

// Holes of the image file, none on a page of the copy's 64 MiB windows'
// bounds but the one that runs across the first.
const Stretch Holes[] = {
    {1 * MiB, 2 * MiB},       // inside the first window
    {5 * MiB + 12288, 4096},  // a single page
    {60 * MiB, 8 * MiB},      // across the first window's end
    {69 * MiB, MiB},          // up to the range's last 184 bytes
};
// Zeros written out, which a copy must leave a hole all the same.
constexpr Stretch WrittenZeros = {8 * MiB, MiB};

// One range of 70 MiB at 0x100000 (data from 0xb8) and a context record;
// all nonzero but the holes and the written zeros.
std::vector<uint8_t> SparseImage() {
  auto Image = ImageBuilder().Range(0x100000, RangePages).Context(1).Build();
  const uint64_t First = 56 + 2 * 64;
  for (uint64_t At = First; At < First + RangePages * 4096; ++At) {
    Image[At] = static_cast<uint8_t>(At * 7 + 1) | 1;
  }
  for (const Stretch &Zero : Holes) {
    std::fill_n(Image.begin() + static_cast<ptrdiff_t>(Zero.Offset), Zero.Length, 0);
  }
  std::fill_n(Image.begin() + static_cast<ptrdiff_t>(WrittenZeros.Offset), WrittenZeros.Length, 0);
  return Image;
}

uint64_t AllocatedBytes(const std::string &Path) {
  struct stat Status {};
  ::stat(Path.c_str(), &Status);
  return static_cast<uint64_t>(Status.st_blocks) * 512;
}

// Writes Bytes to Path and punches the holes; false when the filesystem keeps none.
bool WriteWithHoles(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  WriteFile(Path, Bytes);
  const int Fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
  bool Punched = Fd >= 0;
  for (const Stretch &Hole : Holes) {
    Punched = Punched &&
              ::fallocate(Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(Hole.Offset), static_cast<off_t>(Hole.Length)) == 0;
  }
  Punched = Punched && ::lseek(Fd, static_cast<off_t>(Holes[0].Offset), SEEK_DATA) ==
                           static_cast<off_t>(Holes[0].Offset + Holes[0].Length);
  ::close(Fd);
  return Punched;
}

class SparseInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WriteWithHoles(ImagePath, Image)) {
      GTEST_SKIP() << "the test folder's filesystem keeps no holes";
    }
  }

  const std::vector<uint8_t> Image = SparseImage();
  TempDir Dir;
  const std::string ImagePath = Dir / "dump.img";
};

TEST_F(SparseInputTest, TheFileSaysWhereItsDataLies) {
  const FileSource File(ImagePath, FileSource::Access::ReadOnly);
  const uint64_t Size = Image.size();
  const struct {
    const char *Name;
    uint64_t Offset, Start, End;
  } Cases[] = {
      {.Name = "AtTheStart", .Offset = 0, .Start = 0, .End = 1 * MiB},
      {.Name = "AtAHole", .Offset = 1 * MiB, .Start = 3 * MiB, .End = 5 * MiB + 12288},
      {.Name = "InAHole", .Offset = 2 * MiB + 1, .Start = 3 * MiB, .End = 5 * MiB + 12288},
      {.Name = "AfterAPageHole",
       .Offset = 5 * MiB + 12288,
       .Start = 5 * MiB + 16384,
       .End = 60 * MiB},
      {.Name = "InWrittenZeros", .Offset = 8 * MiB + 1, .Start = 8 * MiB + 1, .End = 60 * MiB},
      {.Name = "BeforeTheLast", .Offset = 69 * MiB, .Start = 70 * MiB, .End = Size},
      {.Name = "AtTheEnd", .Offset = Size, .Start = Size, .End = Size},
  };
  for (const auto &Case : Cases) {
    const auto Extent = File.NextData(Case.Offset);
    ASSERT_TRUE(Extent) << Case.Name;
    EXPECT_EQ(Extent->Start, Case.Start) << Case.Name;
    EXPECT_EQ(Extent->End, Case.End) << Case.Name;
  }

  // Past the last data only hole follows, up to the size.
  const std::string Tail = Dir / "tail.img";
  WriteFile(Tail, std::vector<uint8_t>(4096, 1));
  ASSERT_EQ(::truncate(Tail.c_str(), 1 << 20), 0);
  const FileSource TailFile(Tail, FileSource::Access::ReadOnly);
  const auto Extent = TailFile.NextData(8192);
  ASSERT_TRUE(Extent);
  EXPECT_EQ(Extent->Start, uint64_t{1} << 20);
  EXPECT_EQ(Extent->End, uint64_t{1} << 20);
}

struct Writer {
  const char *Name;
  std::function<ImageCommand(const std::string &Path)> Ask;
};

const Writer Writers[] = {
    {"ToElf", [](const std::string &P) -> ImageCommand { return ToElfOptions{.CorePath = P}; }},
    {"Save", [](const std::string &P) -> ImageCommand { return SaveOptions{.SavePath = P}; }},
};

TEST_F(SparseInputTest, HolesAreNeitherReadNorWrittenAndTheBytesAreExact) {
  const FileSource File(ImagePath, FileSource::Access::ReadOnly);
  for (const auto Mode : {RecordingSource::Holes::Told, RecordingSource::Holes::Hidden}) {
    const bool Told = Mode == RecordingSource::Holes::Told;
    for (const Writer &Case : Writers) {
      const std::string Name = std::string(Case.Name) + (Told ? "" : " without SEEK_HOLE");
      RecordingSource Input(File, Mode);
      const ImageInput Where{.Path = ImagePath};
      const ToolResult Result = RunTool(Input, Case.Ask(Dir / "out"), Where);
      ASSERT_EQ(Result.ExitCode, 0) << Name << "\n" << Result.Err;

      // The same bytes as from memory, where neither holes nor the kernel's copies play a part.
      auto InMemory = Image;
      MemorySource Memory(InMemory);
      ASSERT_EQ(RunTool(Memory, Case.Ask(Dir / "from-memory"), Where).ExitCode, 0) << Name;
      EXPECT_EQ(ReadFile(Dir / "out"), ReadFile(Dir / "from-memory")) << Name;

      // The holes stay holes, and the written zeros become one.
      EXPECT_LE(AllocatedBytes(Dir / "out"),
                AllocatedBytes(ImagePath) - WrittenZeros.Length + uint64_t{64} * 1024)
          << Name;
      for (const Stretch &Hole : Holes) {
        // Without SEEK_HOLE a hole is read as the zeros it holds.
        const uint64_t Read = Input.BytesReadIn(Hole.Offset, Hole.Length);
        EXPECT_TRUE(Told ? Read == 0 : Read >= Hole.Length)
            << Name << ": " << Read << " bytes read of the hole at " << Hole.Offset;
      }
    }
  }
}

}  // namespace
