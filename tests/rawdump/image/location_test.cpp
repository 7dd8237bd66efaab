// Finding the image: a partition as it is, or the dump partition of a whole
// GPT disk (by type, first match, or --partition N), with 512- and 4096-byte
// blocks, the backup table when the primary is broken, and disks made by sgdisk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "format/dump_partition_type.h"
#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/image/dump_image.h"

namespace {

// Builds small GPT disks in memory, runs the tool on them and compares exit code, stdout, stderr
// and JSON with exact expectations. DiskWithDump is the fixture that many tests share: its dump
// partition begins at LBA 100, so the disk offset 100 x 512 = 0xc800 recurs in the expected texts.
// LocationErrors feeds one parameterized test with inputs that must fail with one given message.
// WithBothTables damages the primary and the backup alike, since damage to one alone leaves the
// other readable. The two sgdisk tests go through real files and an outside program.
constexpr uint64_t DiskBlocks = 4096;

// One page of memory and one context record give 0x38 bytes of header + 2 x 0x40 of records +
// 0x1000 + 1232 = 0x1588, the DumpSize in the verify texts. OsData shows up in the output, so it
// serves as a tag that tells which of several images was read.
std::vector<uint8_t> Dump(uint64_t OsData = 0) {
  return ImageBuilder().OsData(OsData).Range(0x100000, 1).Context(1).Build();
}

// The Linux partition first, so the dump partition is not entry 1.
std::vector<uint8_t> DiskWithDump() {
  // LBA 34 is the first block after the protective MBR, the header and 32 blocks of entries. The
  // dump's 0x1588 bytes take 11 of its partition's 100 blocks, so the image ends well before the
  // partition does.
  return GptImageBuilder(512, DiskBlocks)
      .Partition(LinuxFilesystemTypeGuid, 34, 99)
      .Partition(DumpPartitionTypeGuid, 100, 199, Dump())
      .Build();
}

nlohmann::json InfoJson(std::vector<uint8_t> &Disk, std::optional<uint32_t> Partition = {}) {
  InfoOptions Info = TestInfo();
  Info.Json = true;
  const ToolResult Result = RunTool(Disk, Info, {.Partition = Partition});
  EXPECT_EQ(Result.Err, "");
  EXPECT_EQ(Result.ExitCode, 0);
  return nlohmann::json::parse(Result.Out);
}

TEST(LocationTest, APartitionImageIsReadAsItIs) {
  auto Image = Dump(7);
  const auto Json = InfoJson(Image);
  // The key has to be there with an explicit null: Json is const, and a const operator[] does not
  // add a missing key.
  EXPECT_TRUE(Json["Partition"].is_null());
  EXPECT_EQ(Json["Header"]["OsData"], "0x7");
}

TEST(LocationTest, FindsTheDumpPartitionOfADiskByItsType) {
  auto Disk = DiskWithDump();
  const ToolResult Result = RunTool(Disk, TestInfo());
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Out.find("Input         'dump.img', GPT partition 2 (LBA 100 to 199, 512-byte "
                            "blocks, disk offset 0xc800)\n"),
            std::string::npos)
      << Result.Out;
  const ToolResult Verified = RunTool(Disk, VerifyOptions{});
  EXPECT_EQ(Verified.ExitCode, 0);
  EXPECT_EQ(Verified.Out,
            "valid: 1 memory range (0x1000 bytes), 1 context record, DumpSize 0x1588; read "
            "from GPT partition 2 at disk offset 0xc800\n");
}

TEST(LocationTest, OfSeveralDumpPartitionsTheFirstValidOneIsReadAndEachIsNamed) {
  auto Broken = Dump(4);
  Poke<uint32_t>(Broken, 32, 0);  // Mode
  const struct {
    std::vector<uint8_t> First, Third;
    uint32_t Read;
    std::string OsData, Notice;
  } Cases[] = {
      {Dump(1), Dump(2), 1, "0x1",
       "2 dump partitions: partition 1 holds a valid dump, partition 3 holds a valid dump; "
       "reading partition 1"},
      {{},
       Dump(2),
       3,
       "0x2",
       "2 dump partitions: partition 1 holds no dump, partition 3 holds a valid dump; reading "
       "partition 3"},
      {Broken, Dump(2), 3, "0x2",
       "2 dump partitions: partition 1 holds a broken dump, partition 3 holds a valid dump; "
       "reading partition 3"},
  };
  for (const auto &Case : Cases) {
    auto Disk = GptImageBuilder(512, DiskBlocks)
                    .Partition(DumpPartitionTypeGuid, 100, 199, Case.First)
                    .Partition(LinuxFilesystemTypeGuid, 200, 299)
                    .Partition(DumpPartitionTypeGuid, 300, 399, Case.Third)
                    .Build();
    InfoOptions Info = TestInfo();
    Info.Json = true;
    const ToolResult Result = RunTool(Disk, Info);
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_EQ(Result.Err, ErrorLine(Case.Notice));
    const auto Json = nlohmann::json::parse(Result.Out);
    EXPECT_EQ(Json["Partition"]["Number"], Case.Read);
    EXPECT_EQ(Json["Header"]["OsData"], Case.OsData);
    EXPECT_EQ(Json["Notices"], nlohmann::json::array({Case.Notice}));
  }
}

TEST(LocationTest, PartitionChoosesAnyEntry) {
  auto Disk = GptImageBuilder(512, DiskBlocks)
                  .Partition(DumpPartitionTypeGuid, 100, 199, Dump(1))
                  .Partition(LinuxFilesystemTypeGuid, 200, 299)
                  .Partition(DumpPartitionTypeGuid, 300, 399, Dump(2))
                  .Build();
  // Partition 1 is valid too and would be read by default. InfoJson also demands an empty stderr,
  // so an explicit choice must not raise the notice about several dump partitions.
  auto Chosen = InfoJson(Disk, 3);
  EXPECT_EQ(Chosen["Partition"]["Number"], 3);
  EXPECT_EQ(Chosen["Partition"]["FirstLba"], 300);
  EXPECT_EQ(Chosen["Header"]["OsData"], "0x2");
}

TEST(LocationTest, ReadsDisksOf4096ByteBlocks) {
  // 512 blocks of 4096 bytes make the same 2 MiB as the other disks, but the primary header now
  // lies at byte 4096 instead of 512. The config does not state the block size, so the tool has to
  // find it out from the disk.
  auto Disk = GptImageBuilder(4096, 512).Partition(DumpPartitionTypeGuid, 10, 40, Dump(3)).Build();
  const auto Json = InfoJson(Disk);
  EXPECT_EQ(Json["Partition"]["BlockSize"], 4096);
  EXPECT_EQ(Json["Header"]["OsData"], "0x3");
}

TEST(LocationTest, TheBackupTableStandsInForABrokenPrimaryAndSaysSo) {
  auto Disk = DiskWithDump();
  Disk[512 + 60] ^= 0xFF;  // a byte of the primary's DiskGUID: its CRC no longer matches
  const std::string Notice = fmt::format(
      "the primary GPT is unusable (GPT header at offset 0x200: HeaderCRC32 {:#010x} does not "
      "match the header): reading the backup at offset 0x1ffe00",
      Peek<uint32_t>(Disk, 512 + 16));
  VerifyOptions Verify;
  const ToolResult Result = RunTool(Disk, Verify);
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Err, ErrorLine(Notice));
  EXPECT_NE(Result.Out.find("; read from GPT partition 2 at disk offset 0xc800\n"),
            std::string::npos);
  // Scripts learn it too: the JSON carries what stderr said.
  Verify.Json = true;
  const ToolResult Json = RunTool(Disk, Verify);
  EXPECT_EQ(nlohmann::json::parse(Json.Out)["Notices"], nlohmann::json::array({Notice}));
}

TEST(LocationTest, MessagesNameThePartitionAndBothOffsets) {
  auto Image = Dump();
  Poke<uint32_t>(Image, SectionRecordOffset(1) + 4, 0);
  auto Disk =
      GptImageBuilder(512, DiskBlocks).Partition(DumpPartitionTypeGuid, 100, 199, Image).Build();
  const ToolResult Result = RunTool(Disk, VerifyOptions{});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Err, ErrorLine("GPT partition 1: section 1 at offset 0x78 (disk offset "
                                  "0xc878): Version is 0x0, expected 0x1000"));
}

TEST(LocationTest, AnOffsetReachesADumpOnADiskWhoseTablesAreBothBroken) {
  auto Disk = DiskWithDump();
  Poke<uint32_t>(Disk, 512 + 16, 0xDEADBEEF);
  Poke<uint32_t>(Disk, (DiskBlocks - 1) * 512 + 16, 0xDEADBEEF);
  EXPECT_EQ(RunTool(Disk, VerifyOptions{}).ExitCode, 1);
  const ToolResult Result = RunTool(Disk, VerifyOptions{}, {.Offset = 100 * 512});
  EXPECT_EQ(Result.Err, "");
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Out,
            "valid: 1 memory range (0x1000 bytes), 1 context record, DumpSize 0x1588; read "
            "from disk offset 0xc800\n");
  EXPECT_EQ(RunTool(Disk, VerifyOptions{}, {.Offset = 100 * 512 + 8}).Err,
            ErrorLine("disk offset 0xc808: " + std::string(NoCompleteDumpMessage)));
}

// Make is a function, so each disk is built when its test runs and not while the table is
// initialized. An empty Partition or Offset leaves the choice to the tool. ExitCode 3 is for the
// input with neither a GPT nor a dump.
struct LocationError {
  const char *Name;
  std::function<std::vector<uint8_t>()> Make;
  std::optional<uint32_t> Partition;
  std::string Message;
  int ExitCode = 1;
  std::optional<uint64_t> Offset = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing case instead
// of the raw bytes of the struct.
void PrintTo(const LocationError &Case, std::ostream *Out) { *Out << Case.Name; }

class LocationErrorTest : public ::testing::TestWithParam<LocationError> {};

TEST_P(LocationErrorTest, IsReportedOnce) {
  auto Disk = GetParam().Make();
  const ToolResult Result = RunTool(
      Disk, VerifyOptions{}, {.Partition = GetParam().Partition, .Offset = GetParam().Offset});
  EXPECT_EQ(Result.ExitCode, GetParam().ExitCode);
  EXPECT_EQ(Result.Out, "");
  EXPECT_EQ(Result.Err, ErrorLine(GetParam().Message));
}

// Break gets the byte offset of a header, 0x200 for the primary and then 0x1ffe00 for the backup,
// so one lambda hits the same field in both.
std::vector<uint8_t> WithBothTables(
    const std::function<void(std::vector<uint8_t> &, uint64_t)> &Break) {
  auto Disk = DiskWithDump();
  Break(Disk, 512);
  Break(Disk, (DiskBlocks - 1) * 512);
  return Disk;
}

const LocationError LocationErrors[] = {
    {.Name = "NoDumpPartition",
     .Make =
         [] {
           return GptImageBuilder(512, DiskBlocks)
               .Partition(LinuxFilesystemTypeGuid, 34, 99)
               .Build();
         },
     .Message = "GPT header at offset 0x200: no dump partition (type "
                "66C9B323-F7FC-48B6-BF96-6F32E335A428)"},
    {.Name = "BothHeadersBroken",
     .Make =
         [] {
           return WithBothTables(
               [](auto &Disk, uint64_t Header) { Poke<uint32_t>(Disk, Header + 16, 0xDEADBEEF); });
         },
     .Message =
         "GPT header at offset 0x200: HeaderCRC32 0xdeadbeef does not match the header; 'rawdump "
         "scan' looks for the image without the table, and --offset reads it"},
    // A zeroed first block of each table: the protective MBR still says this is a GPT disk.
    {.Name = "BothHeadersLost",
     .Make =
         [] {
           return WithBothTables(
               [](auto &Disk, uint64_t Header) { Poke<uint64_t>(Disk, Header, 0); });
         },
     .Message = "the protective MBR says this is a GPT disk, but neither its first nor its last "
                "block holds a GPT header; 'rawdump scan' looks for the image without the table, "
                "and --offset reads it"},
    {.Name = "BothEntryArraysBroken",
     .Make =
         [] {
           auto Disk = DiskWithDump();
           Disk[2 * 512 + 32] ^= 1;                  // entry 1's StartingLBA, primary array
           Disk[(DiskBlocks - 33) * 512 + 32] ^= 1;  // the same in the backup array
           return Disk;
         },
     .Message =
         fmt::format("GPT header at offset 0x200: PartitionEntryArrayCRC32 {:#010x} does not match "
                     "the entries; 'rawdump scan' looks for the image without the table, and "
                     "--offset reads it",
                     Peek<uint32_t>(DiskWithDump(), 512 + 88))},
    {.Name = "PartitionPastTheDisk",
     .Make =
         [] {
           return GptImageBuilder(512, DiskBlocks)
               .Partition(DumpPartitionTypeGuid, 100, 99999)
               .Build();
         },
     .Message = "GPT partition 1: LBAs 100 to 99999 do not lie on a disk of 4096 blocks"},
    {.Name = "PartitionNumberUnused",
     .Make = DiskWithDump,
     .Partition = 5,
     .Message = "GPT header at offset 0x200: there is no partition 5"},
    {.Name = "PartitionNumberPastTheEntries",
     .Make = DiskWithDump,
     .Partition = 129,
     .Message = "GPT header at offset 0x200: there is no partition 129"},
    {.Name = "PartitionNumberWithoutGpt",
     .Make = [] { return Dump(); },
     .Partition = 1,
     .Message = "--partition 1 asks for a whole disk, and this input holds no GPT"},
    {.Name = "OffsetPastTheEnd",
     .Make = DiskWithDump,
     .Message = "--offset 0x200001 lies past the input's end at 0x200000",
     .Offset = 0x200001},
    {.Name = "DiskWithoutGptOrDump",
     .Make = [] { return std::vector<uint8_t>(1 << 20); },
     .Message = NoCompleteDumpMessage,
     .ExitCode = 3},
};

// GoogleTest builds test names from these, so each Name must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LocationErrorTest, ::testing::ValuesIn(LocationErrors),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(LocationTest, ForceSavesNothingOfADiskWhoseTableIsLost) {
  TempDir Dir;
  auto Disk =
      WithBothTables([](auto &Bytes, uint64_t Header) { Poke<uint64_t>(Bytes, Header, 0); });
  SaveOptions Save;
  Save.Force = true;
  Save.SavePath = Dir / "saved.img";
  const ToolResult Result = RunTool(Disk, Save);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Err.find("'rawdump scan'"), std::string::npos) << Result.Err;
  EXPECT_FALSE(std::filesystem::exists(Save.SavePath));
}

TEST(LocationTest, ReadsADiskPartitionedBySgdisk) {
  TempDir Dir;
  const std::string Disk = Dir / "disk.img";
  WriteFile(Disk, std::vector<uint8_t>(8 << 20));
  const ProgramResult Made =
      RunProgram(std::string(SGDISK_PATH) + " -n 1:2048:4095 -t 1:8300 -n 2:4096:8191 -t " +
                 "2:66C9B323-F7FC-48B6-BF96-6F32E335A428 " + Disk);
  ASSERT_EQ(Made.ExitCode, 0) << Made.Output;
  {
    auto Bytes = ReadFile(Disk);
    const auto Image = Dump(9);
    std::copy(Image.begin(), Image.end(), Bytes.begin() + std::ptrdiff_t{4096} * 512);
    WriteFile(Disk, Bytes);
  }
  FileSource Source(Disk, FileSource::Access::ReadOnly);
  InfoOptions Info = TestInfo();
  Info.Json = true;
  const ToolResult Result = RunTool(Source, Info, {.Path = Disk});
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Partition"]["Number"], 2);
  EXPECT_EQ(Json["Partition"]["FirstLba"], 4096);
  EXPECT_EQ(Json["Partition"]["LastLba"], 8191);
  EXPECT_EQ(Json["Header"]["OsData"], "0x9");
  EXPECT_TRUE(Json["Valid"]);
}

// sgdisk takes image files to have 512-byte blocks, so only those are checked.
TEST(LocationTest, SgdiskFindsNoFaultInTheTestDisk) {
  TempDir Dir;
  const std::string Disk = Dir / "disk.img";
  WriteFile(Disk, GptImageBuilder(512, 1024)
                      .Partition(LinuxFilesystemTypeGuid, 40, 99)
                      .Partition(DumpPartitionTypeGuid, 100, 199)
                      .Build());
  // sgdisk -v checks the CRCs and compares the two tables, so an independent program confirms the
  // layout that the other tests take from GptImageBuilder. The partitions stay empty, as only the
  // table matters here.
  const ProgramResult Checked = RunProgram(std::string(SGDISK_PATH) + " -v " + Disk);
  EXPECT_EQ(Checked.ExitCode, 0) << Checked.Output;
  EXPECT_NE(Checked.Output.find("No problems found"), std::string::npos) << Checked.Output;
}

}  // namespace
