// info, read, extract and clear on images built in the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "format/dump_partition_type.h"
#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/image/dump_image.h"

namespace {

// Two adjacent ranges (0x100000-0x102fff) and a range apart, then two context records.
std::vector<uint8_t> Image() {
  // The numbers expected below follow from this layout. The header takes 56 bytes and each of the
  // four section records 64, so data starts at 56 + 4 * 64 = 312 = 0x138. The ranges add 0x4000
  // bytes and put the context at 0x4138; two records of 1232 bytes (0x9a0) end the image at
  // 0x4ad8, or 19160.
  return ImageBuilder()
      .OsData(0x1234)
      .Range(0x100000, 2)
      .Range(0x102000, 1)
      .Range(0x200000, 1)
      .Context(2)
      .Build();
}

InfoOptions InfoJson() {
  InfoOptions Info = TestInfo();
  Info.Json = true;
  return Info;
}

const VerifyOptions VerifyJson{.Json = true};

// The bytes the builder puts at these addresses. They depend on the address, so a copy taken from
// the wrong place shows up as a mismatch.
std::vector<uint8_t> PatternOf(uint64_t Address, uint64_t Length) {
  std::vector<uint8_t> Bytes;
  for (uint64_t Byte = 0; Byte < Length; ++Byte) {
    Bytes.push_back(PatternByte(Address + Byte));
  }
  return Bytes;
}

TEST(InfoTest, ListsTheHeaderTheSectionsAndTheTotals) {
  auto Bytes = Image();
  const ToolResult Result = RunTool(Bytes, TestInfo());
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Err, "");
  EXPECT_EQ(
      Result.Out,
      "Input         'dump.img' (0x4ad8 bytes)\n"
      "Signature     Raw_Dmp!\n"
      "Version       0x1000\n"
      "Flags         0x1\n"
      "OsData        0x1234\n"
      "Mode          1\n"
      "DumpSize      0x4ad8 (19160 bytes)\n"
      "SectionCount  4\n"
      "\n"
      "Index  Type     Name  Base                  Pages           Size         Offset Contexts\n"
      "0      memory   DDR   0x0000000000100000        2         0x2000          0x138        -\n"
      "1      memory   DDR   0x0000000000102000        1         0x1000         0x2138        -\n"
      "2      memory   DDR   0x0000000000200000        1         0x1000         0x3138        -\n"
      "3      context  CPU   -                         -          0x9a0         0x4138        2\n"
      "\n"
      "3 memory ranges: 4 pages (0x4000 bytes); 2 context records; 0x4ad8 bytes in all\n"
      "\n"
      "Dump boot     no trailer at offset 0x4ad8: the input ends with the image\n"
      "\n"
      "CPU   RIP                RSP                RBP                EFLAGS     CS     SS\n"
      "0     0xbdbab7b4b1aeaba8 0x9d9a9794918e8b88 0xb5b2afaca9a6a3a0 0x95928f8c 0x6b68 0x8986\n"
      "1     0xc4c1bebbb8b5b2af 0xa4a19e9b9895928f 0xbcb9b6b3b0adaaa7 0x9c999693 0x726f 0x908d\n");
}

TEST(InfoTest, JsonCarriesEveryField) {
  auto Bytes = Image();
  InfoOptions Info = TestInfo();
  Info.Json = true;
  const ToolResult Result = RunTool(Bytes, Info);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Header"], nlohmann::json({{"Signature", "Raw_Dmp!"},
                                            {"Version", 0x1000},
                                            {"Flags", 1},
                                            {"OsData", "0x1234"},
                                            {"Reserved1", "0x0"},
                                            {"Mode", 1},
                                            {"DumpSize", "0x4ad8"},
                                            {"Reserved2", "0x0"},
                                            {"SectionCount", 4}}));
  EXPECT_EQ(Json["Sections"][2], nlohmann::json({{"Index", 2},
                                                 {"Type", 1},
                                                 {"Name", "DDR"},
                                                 {"Offset", "0x3138"},
                                                 {"Size", "0x1000"},
                                                 {"Base", "0x200000"},
                                                 {"Pages", 1}}));
  EXPECT_EQ(Json["Sections"][3], nlohmann::json({{"Index", 3},
                                                 {"Type", 2},
                                                 {"Name", "CPU"},
                                                 {"Offset", "0x4138"},
                                                 {"Size", "0x9a0"},
                                                 {"ArchitectureCode", 9},
                                                 {"ContextCount", 2}}));
  EXPECT_EQ(
      Json["Totals"],
      nlohmann::json({{"MemoryRanges", 3}, {"MemoryBytes", "0x4000"}, {"ContextRecords", 2}}));
  EXPECT_EQ(Json["Valid"], true);
  EXPECT_FALSE(Json.contains("Problem"));
}

TEST(InfoTest, ABrokenImageIsShownAsFarAsItHoldsThenReported) {
  auto Bytes = Image();
  Poke<uint64_t>(Bytes, SectionRecordOffset(2) + 12, 0);
  InfoOptions Info = TestInfo();
  Info.Json = true;
  const ToolResult Result = RunTool(Bytes, Info);
  EXPECT_EQ(Result.ExitCode, 1);
  const std::string Problem =
      "section 2 at offset 0xb8: Offset is 0x0, expected 0x3138, where the previous section's "
      "data ends";
  EXPECT_EQ(Result.Err, ErrorLine(Problem));
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Sections"].size(), 2u);
  EXPECT_EQ(Json["Valid"], false);
  EXPECT_EQ(
      Json["Problem"],
      nlohmann::json(
          {{"Message", Problem}, {"NoDump", false}, {"Offset", "0xb8"}, {"DiskOffset", "0xb8"}}));
}

TEST(InfoTest, JsonKeepsEverySixtyFourBitValueExact) {
  // Above 2^53, where a JSON number read by jq or JavaScript loses its low bits.
  auto Bytes = ImageBuilder().OsData(0x8000000000000001).Range(0xFFFFFFFFFFFFF000, 1).Build();
  InfoOptions Info = TestInfo();
  Info.Json = true;
  const ToolResult Result = RunTool(Bytes, Info);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Header"]["OsData"], "0x8000000000000001");
  EXPECT_EQ(Json["Sections"][0]["Base"], "0xfffffffffffff000");
}

TEST(InfoTest, JsonTakesAFileNameThatIsNotUtf8) {
  auto Bytes = Image();
  for (const ImageCommand &Report : {ImageCommand(InfoJson()), ImageCommand(VerifyJson)}) {
    const ToolResult Result = RunTool(Bytes, Report, {.Path = "dump-\xff\xfe.img"});
    ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
    EXPECT_EQ(nlohmann::json::parse(Result.Out)["Image"], "dump-\uFFFD\uFFFD.img");
  }
}

struct JsonReport {
  const char *Name;
  ImageCommand Command;
  std::function<std::vector<uint8_t>()> Make;
  int ExitCode;
  nlohmann::json Problem;  // null when valid
};

// gtest finds this by the argument's type and prints the case name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const JsonReport &Case, std::ostream *Out) { *Out << Case.Name; }

class JsonReportTest : public ::testing::TestWithParam<JsonReport> {};

TEST_P(JsonReportTest, IsOneObjectSayingWhetherTheImageHolds) {
  auto Bytes = GetParam().Make();
  const ToolResult Result = RunTool(Bytes, GetParam().Command);
  EXPECT_EQ(Result.ExitCode, GetParam().ExitCode);
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Image"], "dump.img");
  EXPECT_EQ(Json["Valid"], GetParam().Problem.is_null());
  if (GetParam().Problem.is_null()) {
    EXPECT_FALSE(Json.contains("Problem"));
    EXPECT_EQ(Result.Err, "");
  } else {
    EXPECT_EQ(Json["Problem"], GetParam().Problem);
    EXPECT_NE(Result.Err, "");
  }
}

// The partition starts at sector 100 of 512 bytes, so the image begins at disk offset 51200 =
// 0xc800. Sectors 100 to 199 give it 51200 bytes, enough for the 19160 of the dump.
std::vector<uint8_t> OnADisk(const std::vector<uint8_t> &Image) {
  return GptImageBuilder(512, 4096).Partition(DumpPartitionTypeGuid, 100, 199, Image).Build();
}

const JsonReport JsonReports[] = {
    {.Name = "VerifyValid",
     .Command = VerifyJson,
     .Make = Image,
     .ExitCode = 0,
     .Problem = nullptr},
    {.Name = "VerifyBrokenOnADisk",
     .Command = VerifyJson,
     .Make =
         [] {
           auto Bytes = Image();
           Poke<uint32_t>(Bytes, 32, 0);
           return OnADisk(Bytes);
         },
     .ExitCode = 1,
     .Problem = {{"Message",
                  "GPT partition 1: header at offset 0x20 (disk offset 0xc820): Mode is 0x0, "
                  "expected 0x1"},
                 {"NoDump", false},
                 {"Offset", "0x20"},
                 {"DiskOffset", "0xc820"}}},
    {.Name = "InfoOfNoDump",
     .Command = InfoJson(),
     .Make = [] { return std::vector<uint8_t>(4096); },
     .ExitCode = 3,
     .Problem = {{"Message", NoCompleteDumpMessage},
                 {"NoDump", true},
                 {"Offset", "0x0"},
                 {"DiskOffset", "0x0"}}},
    {.Name = "VerifyOfADiskWithoutADumpPartition",
     .Command = VerifyJson,
     .Make =
         [] {
           return GptImageBuilder(512, 4096).Partition(LinuxFilesystemTypeGuid, 34, 99).Build();
         },
     .ExitCode = 1,
     .Problem = {{"Message",
                  "GPT header at offset 0x200: no dump partition (type "
                  "66C9B323-F7FC-48B6-BF96-6F32E335A428)"},
                 {"NoDump", false}}},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, JsonReportTest, ::testing::ValuesIn(JsonReports),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(VerifyTest, JsonCarriesTheHeaderAndTheTotals) {
  auto Bytes = OnADisk(Image());
  VerifyOptions Verify;
  Verify.Json = true;
  const ToolResult Result = RunTool(Bytes, Verify);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Partition"]["Number"], 1);
  EXPECT_EQ(Json["DiskOffset"], "0xc800");
  EXPECT_EQ(Json["Header"]["DumpSize"], "0x4ad8");
  EXPECT_EQ(
      Json["Totals"],
      nlohmann::json({{"MemoryRanges", 3}, {"MemoryBytes", "0x4000"}, {"ContextRecords", 2}}));
  EXPECT_FALSE(Json.contains("Sections"));
}

TEST(ReadTest, DumpsBytesAcrossAdjacentRanges) {
  auto Bytes = Image();
  ReadOptions Read;
  Read.Address = 0x101ff8;
  Read.Length = 20;
  const ToolResult Result = RunTool(Bytes, Read);
  EXPECT_EQ(Result.Err, "");
  EXPECT_EQ(
      Result.Out,
      "0000000000101ff8  53 0f cb 84 40 fc b8 74  33 ee aa 66 22 de 95 51  |S...@..t3..f\"..Q|\n"
      "0000000000102008  0d c9 85 40                                       |...@|\n");
  EXPECT_EQ(PatternOf(0x101ff8, 16),
            (std::vector<uint8_t>{0x53, 0x0f, 0xcb, 0x84, 0x40, 0xfc, 0xb8, 0x74, 0x33, 0xee, 0xaa,
                                  0x66, 0x22, 0xde, 0x95, 0x51}));
  EXPECT_EQ(PatternOf(0x102008, 4), (std::vector<uint8_t>{0x0d, 0xc9, 0x85, 0x40}));
}

struct ReadError {
  const char *Name;
  uint64_t Address;
  uint64_t Length;
  std::string Message;
};

void PrintTo(const ReadError &Case, std::ostream *Out) { *Out << Case.Name; }

class ReadErrorTest : public ::testing::TestWithParam<ReadError> {};

TEST_P(ReadErrorTest, NamesTheAddress) {
  auto Bytes = Image();
  ReadOptions Read;
  Read.Address = GetParam().Address;
  Read.Length = GetParam().Length;
  const ToolResult Result = RunTool(Bytes, Read);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Out, "");
  EXPECT_EQ(Result.Err, ErrorLine(GetParam().Message));
}

const ReadError ReadErrors[] = {
    {.Name = "BelowEveryRange",
     .Address = 0xfff00,
     .Length = 16,
     .Message =
         "of 0x10 bytes from address 0xfff00, the image holds none of them; no memory range holds "
         "0xfff00 to 0xfff0f"},
    {.Name = "InTheGap",
     .Address = 0x150000,
     .Length = 16,
     .Message =
         "of 0x10 bytes from address 0x150000, the image holds none of them; no memory range holds "
         "0x150000 to 0x15000f"},
    // The part that exists is named, so that the next try asks for it alone.
    {.Name = "RunsIntoTheGap",
     .Address = 0x102ff0,
     .Length = 32,
     .Message =
         "of 0x20 bytes from address 0x102ff0, the image holds 0x102ff0 to 0x102fff of them; no "
         "memory range holds 0x103000 to 0x10300f"},
    {.Name = "AcrossTheGap",
     .Address = 0xff000,
     .Length = 0x102000,
     .Message = "of 0x102000 bytes from address 0xff000, the image holds 0x100000 to 0x102fff, "
                "0x200000 to 0x200fff of them; no memory range holds 0xff000 to 0xfffff, 0x103000 "
                "to 0x1fffff"},
    {.Name = "PastTheLastRange",
     .Address = 0x201000,
     .Length = 1,
     .Message =
         "of 0x1 bytes from address 0x201000, the image holds none of them; no memory range holds "
         "0x201000 to 0x201000"},
    {.Name = "WrapsTheAddressSpace",
     .Address = 0xFFFFFFFFFFFFFFF0,
     .Length = 32,
     .Message = "0x20 bytes from address 0xfffffffffffffff0 run past the top of the address space"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadErrorTest, ::testing::ValuesIn(ReadErrors),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ExtractTest, WritesTheContextASectionAndARangeAcrossSections) {
  TempDir Dir;
  auto Bytes = Image();
  ExtractOptions Extract;
  Extract.ContextPath = Dir / "context.bin";
  Extract.Sections = {{1, Dir / "section1.bin"}, {3, Dir / "section3.bin"}};
  Extract.Ranges = {{0x101800, 0x1000, Dir / "range.bin"}};
  const ToolResult Result = RunTool(Bytes, Extract);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;

  const std::vector<uint8_t> Context(Bytes.begin() + 0x4138, Bytes.end());
  EXPECT_EQ(ReadFile(Dir / "context.bin"), Context);
  EXPECT_EQ(ReadFile(Dir / "section3.bin"), Context);
  EXPECT_EQ(ReadFile(Dir / "section1.bin"), PatternOf(0x102000, 0x1000));
  EXPECT_EQ(ReadFile(Dir / "range.bin"), PatternOf(0x101800, 0x1000));
  EXPECT_EQ(Context[1232 + 5], ContextByte(1, 5));
  EXPECT_EQ(Result.Out, "");
  EXPECT_EQ(Result.Err, "rawdump: 2 context records: 0x9a0 bytes to '" + Dir / "context.bin" +
                            "'\nrawdump: section 1: 0x1000 bytes to '" + Dir / "section1.bin" +
                            "'\nrawdump: section 3: 0x9a0 bytes to '" + Dir / "section3.bin" +
                            "'\nrawdump: range 0x101800+0x1000: 0x1000 bytes to '" +
                            Dir / "range.bin" + "'\n");
}

TEST(ExtractTest, CopiesFromAPartitionOfADiskFile) {
  TempDir Dir;
  const std::string Disk = Dir / "disk.img";
  WriteFile(Disk,
            GptImageBuilder(512, 4096).Partition(DumpPartitionTypeGuid, 101, 199, Image()).Build());
  FileSource Source(Disk, FileSource::Access::ReadOnly);
  ExtractOptions Extract;
  Extract.Ranges = {{0x100ffc, 0x1008, Dir / "range.bin"}};
  const ToolResult Result = RunTool(Source, Extract, {.Path = Disk});
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(ReadFile(Dir / "range.bin"), PatternOf(0x100ffc, 0x1008));
}

TEST(ExtractTest, DrawsProgressOnlyWhenStderrIsATerminal) {
  TempDir Dir;
  auto Bytes = Image();
  MemorySource Source(Bytes);
  ExtractOptions Extract;
  Extract.Sections = {{0, Dir / "section0.bin"}};
  for (bool Terminal : {false, true}) {
    std::ostringstream Out, Err;
    Output Streams{Out, Err, Terminal, {}};
    ASSERT_EQ(::Run({.Path = "dump.img"}, Extract, Source, Streams).ExitCode, 0);
    const std::string Done = "rawdump: section 0: 0x2000 bytes to '" + Dir / "section0.bin" + "'\n";
    EXPECT_EQ(Err.str(), Terminal ? "\rrawdump: extract: 0.0 of 0.0 MiB (100%)\n" + Done : Done);
  }
}

struct ExtractError {
  const char *Name;
  std::function<std::vector<uint8_t>()> Make;
  std::function<void(ExtractOptions &, const std::string &Path)> Ask;
  std::string Message;
};

void PrintTo(const ExtractError &Case, std::ostream *Out) { *Out << Case.Name; }

class ExtractErrorTest : public ::testing::TestWithParam<ExtractError> {};

TEST_P(ExtractErrorTest, LeavesNoFileBehind) {
  TempDir Dir;
  auto Bytes = GetParam().Make();
  ExtractOptions Extract;
  GetParam().Ask(Extract, Dir / "out.bin");
  const ToolResult Result = RunTool(Bytes, Extract);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Err, ErrorLine(GetParam().Message));
  EXPECT_FALSE(std::filesystem::exists(Dir / "out.bin"));
}

const ExtractError ExtractErrors[] = {
    {"NoSuchSection", Image,
     [](ExtractOptions &C, const std::string &P) {
       // Sections are numbered from 0, so with four of them index 4 is the first that does not
       // exist.
       C.Sections = {{4, P}};
     },
     "there is no section 4: the image has 4"},
    {"NoContext", [] { return ImageBuilder().Range(0x1000, 1).Build(); },
     [](ExtractOptions &C, const std::string &P) { C.ContextPath = P; },
     "the image holds no processor context"},
    {"RangeIntoAGap", Image,
     [](ExtractOptions &C, const std::string &P) {
       C.Ranges = {{0x102800, 0x1000, P}};
     },
     "of 0x1000 bytes from address 0x102800, the image holds 0x102800 to 0x102fff of them; no "
     "memory range holds 0x103000 to 0x1037ff"},
    {"InvalidImage",
     [] {
       auto Bytes = Image();
       Poke<uint32_t>(Bytes, 32, 0);
       return Bytes;
     },
     [](ExtractOptions &C, const std::string &P) {
       C.Sections = {{0, P}};
     },
     "header at offset 0x20: Mode is 0x0, expected 0x1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExtractErrorTest, ::testing::ValuesIn(ExtractErrors),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ClearTest, ZeroesOnlyTheHeaderOfTheDumpPartition) {
  const auto Dump = Image();
  auto Disk = GptImageBuilder(512, 4096).Partition(DumpPartitionTypeGuid, 100, 199, Dump).Build();
  const auto Before = Disk;
  ClearOptions Clear;
  Clear.Yes = true;
  const ToolResult Result = RunTool(Disk, Clear);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err, "rawdump: 'dump.img': cleared the dump header at disk offset 0xc800\n");
  for (size_t Byte = 0; Byte < Disk.size(); ++Byte) {
    const bool InHeader = Byte >= size_t{100} * 512 && Byte < size_t{100} * 512 + 56;
    ASSERT_EQ(Disk[Byte], InHeader ? 0 : Before[Byte]) << "byte " << Byte;
  }
  const ToolResult After = RunTool(Disk, VerifyOptions{});
  EXPECT_EQ(After.Err, ErrorLine(std::string("GPT partition 1: ") + NoCompleteDumpMessage));
  EXPECT_EQ(After.ExitCode, 3);
  EXPECT_EQ(RunTool(Disk, Clear).Err, "rawdump: 'dump.img': no dump header: nothing to clear\n");
}

TEST(ClearTest, AsksFirstAndClearsOnlyOnYes) {
  auto Bytes = Image();
  const auto Before = Bytes;
  ClearOptions Clear;

  ToolResult Result = RunTool(Bytes, Clear);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Err,
            ErrorLine("clear asks for confirmation on a terminal: give --yes to clear without"));
  EXPECT_EQ(Bytes, Before);

  std::string Asked;
  Result = RunTool(Bytes, Clear, {}, [&](const std::string &Question) {
    Asked = Question;
    return false;
  });
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Err, ErrorLine("not cleared"));
  EXPECT_EQ(Asked, "Zero the header of the dump in 'dump.img' (DumpSize 0x4ad8)?");
  EXPECT_EQ(Bytes, Before);

  Result = RunTool(Bytes, Clear, {}, [](const std::string &) { return true; });
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(std::vector<uint8_t>(Bytes.begin(), Bytes.begin() + 56), std::vector<uint8_t>(56));
}

}  // namespace
