// Where to-elf, extract and save write: "-" is stdout and gets the data
// alone; an existing file, or the file a link names, is replaced only when
// the output is whole; a device or pipe is written in place and never
// removed; zero pages and the input's holes stay holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "format/dump_partition_type.h"
#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/output/output_file.h"

namespace {

// Ranges at 0x100000 (1 page), 0x200000 (256 zero pages) and 0x400000 (1
// page), then a context: 1 MiB of zeros from 0x1138; DumpSize 0x102608.
std::vector<uint8_t> MostlyZeroImage() {
  auto Image =
      ImageBuilder().Range(0x100000, 1).Range(0x200000, 256).Range(0x400000, 1).Context(1).Build();
  std::fill_n(Image.begin() + 0x1138, 256 * 4096, 0);
  return Image;
}

// Reads a pipe to its end on a thread of its own, as a consumer of stdout would.
class PipeReader {
 public:
  PipeReader() {
    if (::pipe(Ends_) != 0) {
      throw std::runtime_error("pipe failed");
    }
    Reader_ = std::thread([this] {
      uint8_t Chunk[65536];
      for (ssize_t Count; (Count = ::read(Ends_[0], Chunk, sizeof(Chunk))) > 0;) {
        Bytes_.insert(Bytes_.end(), Chunk, Chunk + Count);
      }
    });
  }
  ~PipeReader() {
    if (Reader_.joinable()) {
      Finish();
    }
    ::close(Ends_[0]);
  }
  int WriteEnd() const { return Ends_[1]; }
  const std::vector<uint8_t> &Finish() {
    ::close(Ends_[1]);
    Reader_.join();
    return Bytes_;
  }

 private:
  int Ends_[2] = {-1, -1};
  std::thread Reader_;
  std::vector<uint8_t> Bytes_;
};

struct Writer {
  const char *Name;
  std::function<ImageCommand(const std::string &Path)> Ask;
};

void PrintTo(const Writer &Case, std::ostream *Out) { *Out << Case.Name; }

const Writer Writers[] = {
    {"ToElf", [](const std::string &P) -> ImageCommand { return ToElfOptions{.CorePath = P}; }},
    {"Save", [](const std::string &P) -> ImageCommand { return SaveOptions{.SavePath = P}; }},
    {"Extract",
     [](const std::string &P) -> ImageCommand {
       return ExtractOptions{.Sections = {{1, P}}};
     }},
};

class OutputTest : public ::testing::TestWithParam<Writer> {
 protected:
  OutputTest() { WriteFile(ImagePath, MostlyZeroImage()); }

  ToolResult Write(const std::string &Path, int OutDescriptor = -1) {
    FileSource Source(ImagePath, FileSource::Access::ReadOnly);
    return Write(Source, Path, OutDescriptor);
  }
  ToolResult Write(ByteSource &Source, const std::string &Path, int OutDescriptor = -1) {
    return RunTool(Source, GetParam().Ask(Path), {.Path = ImagePath}, OutDescriptor);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> Names;
    for (const auto &Entry : std::filesystem::directory_iterator(Dir / "")) {
      Names.push_back(Entry.path().filename().string());
    }
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  TempDir Dir;
  const std::string ImagePath = Dir / "dump.img";
};

TEST_P(OutputTest, StdoutGetsTheDataAloneAndMessagesGoToStderr) {
  const ToolResult ToFile = Write(Dir / "out");
  ASSERT_EQ(ToFile.ExitCode, 0) << ToFile.Err;
  PipeReader Stdout;
  const ToolResult ToStdout = Write("-", Stdout.WriteEnd());
  EXPECT_EQ(ToStdout.ExitCode, 0) << ToStdout.Err;
  EXPECT_EQ(ToStdout.Out, "");
  EXPECT_NE(ToStdout.Err.find("'stdout'"), std::string::npos) << ToStdout.Err;
  EXPECT_EQ(Stdout.Finish(), ReadFile(Dir / "out"));
}

// Reads fail past the records, as a dying disk's might.
class FailingSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  void Read(uint64_t Offset, std::span<uint8_t> Out) const override {
    if (Offset + Out.size() > 0x1000) {
      throw RawdumpError("read failed: Input/output error");
    }
    MemorySource::Read(Offset, Out);
  }
};

TEST_P(OutputTest, AFailureLeavesWhatThePathNamedUntouched) {
  auto Image = MostlyZeroImage();
  FailingSource Failing(Image);
  const std::vector<uint8_t> Older = {'o', 'l', 'd'};
  WriteFile(Dir / "older", Older);
  std::filesystem::create_symlink("older", Dir / "link");
  for (const char *Name : {"older", "link"}) {
    const ToolResult Result = Write(Failing, Dir / Name);
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_NE(Result.Err.find("read failed: Input/output error"), std::string::npos);
    EXPECT_EQ(ReadFile(Dir / Name), Older) << Name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(Dir / "link"));
  // Nor is a temporary left behind.
  EXPECT_EQ(Files(), (std::vector<std::string>{"dump.img", "link", "older"}));
}

TEST_P(OutputTest, ThroughALinkTheFileItNamesIsReplacedAndTheLinkKept) {
  ASSERT_EQ(Write(Dir / "direct").ExitCode, 0);
  WriteFile(Dir / "older", {'o', 'l', 'd'});
  std::filesystem::create_symlink("older", Dir / "link");
  ASSERT_EQ(Write(Dir / "link").ExitCode, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(Dir / "link"));
  EXPECT_EQ(ReadFile(Dir / "older"), ReadFile(Dir / "direct"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"direct", "dump.img", "link", "older"}));
}

TEST_P(OutputTest, AFailingDeviceIsWrittenInPlaceAndNeverRemoved) {
  // A node of /dev/full's device in the test's own folder: every write fails with ENOSPC.
  const std::string Full = Dir / "full";
  if (::mknod(Full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0) {
    GTEST_SKIP() << "making a device node needs root";
  }
  const ToolResult Result = Write(Full);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Err.find("No space left on device"), std::string::npos) << Result.Err;
  struct stat Status {};
  ASSERT_EQ(::stat(Full.c_str(), &Status), 0) << "the device node was removed";
  EXPECT_TRUE(S_ISCHR(Status.st_mode));
}

TEST_P(OutputTest, APipeIsWrittenInPlace) {
  ASSERT_EQ(Write(Dir / "file").ExitCode, 0);
  const std::string Fifo = Dir / "fifo";
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  std::vector<uint8_t> Read;
  std::thread Reader([&] { Read = ReadFile(Fifo); });
  const ToolResult Result = Write(Fifo);
  Reader.join();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Read, ReadFile(Dir / "file"));
  EXPECT_TRUE(std::filesystem::is_fifo(Fifo));
}

// Bytes the file has on disk.
uint64_t AllocatedBytes(const std::string &Path) {
  struct stat Status {};
  ::stat(Path.c_str(), &Status);
  return static_cast<uint64_t>(Status.st_blocks) * 512;
}

TEST_P(OutputTest, ZeroPagesAndHolesOfTheInputStayHoles) {
  // Half the zeros are a hole of the input, half are written zeros.
  const int Fd = ::open(ImagePath.c_str(), O_RDWR);
  ASSERT_EQ(::fallocate(Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0x10000, 0x80000), 0);
  ::close(Fd);
  const std::string Out = Dir / "out";
  const ToolResult Result = Write(Out);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  // The same bytes as from memory, where neither holes nor the kernel's copies play a part.
  auto InMemory = MostlyZeroImage();
  MemorySource Memory(InMemory);
  ASSERT_EQ(Write(Memory, Dir / "from-memory").ExitCode, 0);
  EXPECT_EQ(ReadFile(Out), ReadFile(Dir / "from-memory"));
  // Of the 1 MiB of zeros nothing is on disk: what remains is a few pages of data and records.
  EXPECT_LT(AllocatedBytes(Out), 64u * 1024) << "of " << std::filesystem::file_size(Out);
  EXPECT_LT(AllocatedBytes(Dir / "from-memory"), 64u * 1024);
  EXPECT_GE(std::filesystem::file_size(Out), 256u * 4096);
}

INSTANTIATE_TEST_SUITE_P(Commands, OutputTest, ::testing::ValuesIn(Writers),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct SaveCase {
  const char *Name;
  std::function<std::vector<uint8_t>()> Make;
  bool Force = false;
  int ExitCode = 0;
  uint64_t From = 0;    // the partition's offset in the input
  uint64_t Saved = 0;   // bytes from there; 0: no file
  std::string Message;  // OUT stands for the output's path
};

void PrintTo(const SaveCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SaveTest : public ::testing::TestWithParam<SaveCase> {};

// A partition larger than its image: what lies beyond the image is never saved.
std::vector<uint8_t> OnAPartition(std::vector<uint8_t> Image, size_t Size = 0x200000) {
  Image.resize(Size, 0xEE);
  return Image;
}

std::vector<uint8_t> WithMode(uint32_t Mode) {
  auto Image = MostlyZeroImage();
  Poke<uint32_t>(Image, 32, Mode);
  return OnAPartition(Image);
}

std::vector<uint8_t> WithDumpSize(uint64_t DumpSize) {
  auto Image = MostlyZeroImage();
  Poke<uint64_t>(Image, 36, DumpSize);
  return OnAPartition(Image);
}

TEST_P(SaveTest, CopiesDumpSizeBytesOfAValidImageOnly) {
  TempDir Dir;
  auto Input = GetParam().Make();
  SaveOptions Save;
  Save.SavePath = Dir / "saved.img";
  Save.Force = GetParam().Force;
  const ToolResult Result = RunTool(Input, Save);
  EXPECT_EQ(Result.ExitCode, GetParam().ExitCode);
  EXPECT_EQ(Result.Out, "");
  std::string Message = GetParam().Message;
  if (const size_t Out = Message.find("OUT"); Out != std::string::npos) {
    Message.replace(Out, 3, Save.SavePath);
  }
  EXPECT_EQ(Result.Err, Message);
  if (GetParam().Saved == 0) {
    EXPECT_FALSE(std::filesystem::exists(Save.SavePath));
    return;
  }
  const auto Start = Input.begin() + static_cast<ptrdiff_t>(GetParam().From);
  EXPECT_EQ(ReadFile(Save.SavePath),
            std::vector<uint8_t>(Start, Start + static_cast<ptrdiff_t>(GetParam().Saved)));
}

const SaveCase SaveCases[] = {
    {.Name = "Valid",
     .Make = [] { return OnAPartition(MostlyZeroImage()); },
     .Saved = 0x102608,
     .Message = "rawdump: 'dump.img': saved 0x102608 bytes to 'OUT'\n"},
    {.Name = "FromAWholeDisk",
     .Make =
         [] {
           return GptImageBuilder(512, 8192)
               .Partition(LinuxFilesystemTypeGuid, 34, 99)
               .Partition(DumpPartitionTypeGuid, 100, 8000, MostlyZeroImage())
               .Build();
         },
     .From = uint64_t{100} * 512,
     .Saved = 0x102608,
     .Message =
         "rawdump: 'dump.img': saved 0x102608 bytes from GPT partition 2 at disk offset 0xc800 to "
         "'OUT'\n"},
    {.Name = "BrokenIsRefused",
     .Make = [] { return WithMode(0); },
     .ExitCode = 1,
     .Message =
         "rawdump: 'dump.img': header at offset 0x20: Mode is 0x0, expected 0x1; --force saves it "
         "all the same\n"},
    {.Name = "AbsentIsRefused",
     .Make = [] { return std::vector<uint8_t>(0x10000); },
     .ExitCode = 3,
     .Message = "rawdump: 'dump.img': no complete dump on this partition (none written, or the "
                "last one was cut short); --force saves it all the same\n"},
    {.Name = "BrokenForcedTakesDumpSize",
     .Make = [] { return WithMode(0); },
     .Force = true,
     .Saved = 0x102608,
     .Message =
         "rawdump: 'dump.img': saving all the same (header at offset 0x20: Mode is 0x0, expected "
         "0x1): 0x102608 bytes, as DumpSize says\nrawdump: 'dump.img': saved 0x102608 bytes to "
         "'OUT'\n"},
    {.Name = "CutShortForcedTakesThePartition",
     .Make =
         [] {
           auto Image = MostlyZeroImage();
           Image.resize(0x100000);
           return Image;
         },
     .Force = true,
     .Saved = 0x100000,
     .Message =
         "rawdump: 'dump.img': saving all the same (header at offset 0x24: DumpSize 0x102608 is "
         "more than the partition's 0x100000 bytes: the image was cut short or does not fit): "
         "0x100000 bytes, the whole partition, as the section table reaches outside it\nrawdump: "
         "'dump.img': saved 0x100000 bytes to 'OUT'\n"},
    // A broken DumpSize never cuts the image short: the table says where its data ends.
    {.Name = "ZeroDumpSizeForcedTakesWhatTheTableCovers",
     .Make = [] { return WithDumpSize(0); },
     .Force = true,
     .Saved = 0x102608,
     .Message =
         "rawdump: 'dump.img': saving all the same (header at offset 0x34: SectionCount 4 puts the "
         "section table's end at 0x138, past DumpSize 0x0): 0x102608 bytes, as far as the section "
         "table reaches (DumpSize 0x0 is short of it)\nrawdump: 'dump.img': saved 0x102608 bytes "
         "to 'OUT'\n"},
    {.Name = "ShortDumpSizeForcedTakesWhatTheTableCovers",
     .Make = [] { return WithDumpSize(0x2000); },
     .Force = true,
     .Saved = 0x102608,
     .Message =
         "rawdump: 'dump.img': saving all the same (section 1 at offset 0x78: Size 0x100000 from "
         "Offset 0x1138 runs past DumpSize 0x2000): 0x102608 bytes, as far as the section table "
         "reaches (DumpSize 0x2000 is short of it)\nrawdump: 'dump.img': saved 0x102608 bytes to "
         "'OUT'\n"},
    {.Name = "AbsentForcedTakesThePartition",
     .Make = [] { return std::vector<uint8_t>(0x10000, 0x5A); },
     .Force = true,
     .Saved = 0x10000,
     .Message =
         "rawdump: 'dump.img': saving all the same (no complete dump on this partition (none "
         "written, or the last one was cut short)): 0x10000 bytes, the whole partition\nrawdump: "
         "'dump.img': saved 0x10000 bytes to 'OUT'\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SaveTest, ::testing::ValuesIn(SaveCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A rename has no offset to name: its error says what was renamed to what.
TEST(OutputFileTest, AFailedRenameSaysWhatWasRenamed) {
  TempDir Dir;
  auto Image = MostlyZeroImage();
  MemorySource Source(Image);
  OutputFile Out(Dir / "out", Source, -1);
  Out.Write(std::vector<uint8_t>(10, 1));
  // A folder that took the name meanwhile, not empty, so no rename replaces it.
  std::filesystem::create_directory(Dir / "out");
  WriteFile(Dir / "out/kept", {1});
  try {
    Out.Commit();
    ADD_FAILURE() << "the rename onto a folder succeeded";
  } catch (const RawdumpError &Error) {
    const std::string Message = Error.what();
    EXPECT_TRUE(Message.starts_with("renaming '" + Dir / ".out.rawdump-")) << Message;
    EXPECT_TRUE(Message.ends_with("' to '" + Dir / "out" + "' failed: Is a directory")) << Message;
  }
}

}  // namespace
