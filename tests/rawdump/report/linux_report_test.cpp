// info's view of a Linux dump: the kernel's release, where its VMCOREINFO
// came from and what was refused before it, its KASLR offset, and how many
// context records hold registers; nothing of Linux without a VMCOREINFO.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/rawdump/linux_image_builder.h"
#include "tests/rawdump/recording_source.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/image/byte_source.h"

namespace {

TEST(LinuxInfoTest, SaysWhatTheDumpHolds) {
  auto Image = LinuxImage();
  ToolResult Result = RunTool(Image, TestInfo());
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_TRUE(
      Result.Out.ends_with("\n"
                           "Linux         6.1.0-test-amd64\n"
                           "VMCOREINFO    from the note at OsData 0x103800\n"
                           "KernelOffset  0x1e000000\n"
                           "Registers     1 of 2 context records hold registers\n"))
      << Result.Out;

  InfoOptions Json = TestInfo();
  Json.Json = true;
  Result = RunTool(Image, Json);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(nlohmann::json::parse(Result.Out)["Linux"], nlohmann::json::parse(R"({
    "OsRelease": "6.1.0-test-amd64",
    "VmcoreInfoSource": "OsData",
    "VmcoreInfoFrom": "the note at OsData 0x103800",
    "VmcoreInfoCheckedAgainstMemory": true,
    "VmcoreInfoRefused": [],
    "KernelOffset": "0x1e000000",
    "PhysBase": "0x200000",
    "RecordsWithRegisters": 1,
    "ZeroRecords": 1})"));
}

TEST(LinuxInfoTest, SaysWhereTheNoteCameFromAndThatZeroRecordsHoldNoRegisters) {
  auto Image = LinuxImage(std::string(64, '\0'), std::vector<X64ProcessorContext>(2));
  PokePhysical(Image, SparePage, KernelVmcoreInfo);
  InfoOptions Search = TestInfo();
  Search.SearchDump = true;
  ToolResult Result = RunTool(Image, Search);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_TRUE(Result.Out.ends_with(
      "\n"
      "Linux         6.1.0-test-amd64\n"
      "VMCOREINFO    from the copy at 0x300000 in the dump\n"
      "              refused the note at OsData 0x103800: namesz is 0, expected 11\n"
      "              refused the copy arm kept, '/nonexistent/offline-dump/vmcoreinfo': No such "
      "file or directory\n"
      "KernelOffset  0x1e000000\n"
      "Registers     none: all 2 context records are zero\n"))
      << Result.Out;

  Search.Json = true;
  Result = RunTool(Image, Search);
  const auto Linux = nlohmann::json::parse(Result.Out)["Linux"];
  EXPECT_EQ(Linux["VmcoreInfoSource"], "Dump");
  EXPECT_EQ(Linux["VmcoreInfoRefused"].size(), 2u);
  EXPECT_EQ(Linux["RecordsWithRegisters"], 0);
}

// info reads records, not memory: without --search-dump the dump is not
// searched for a copy, so what info reads does not grow with the dump.
TEST(LinuxInfoTest, SearchesTheDumpOnlyWhenAsked) {
  std::vector<uint8_t> Small = LinuxImage(std::string(64, '\0'));
  PokePhysical(Small, SparePage, KernelVmcoreInfo);
  // A dump of the same shape with 16 MiB more memory, and the same broken note.
  std::vector<uint8_t> Large = ImageBuilder()
                                   .OsData(NoteAddress)
                                   .Range(0x100000, 4)
                                   .Range(0x204000, 4)
                                   .Range(0x1fe000, 4)
                                   .Range(0x20e000, 4)
                                   .Range(SparePage, 1 + 4096)
                                   .Context(2)
                                   .Build();
  PokePhysical(Large, NoteAddress, std::string(64, '\0'));
  PokePhysical(Large, SparePage, KernelVmcoreInfo);
  std::vector<uint64_t> BytesRead;
  for (auto *Image : {&Small, &Large}) {
    MemorySource Memory(*Image);
    RecordingSource Input(Memory);
    InfoOptions Info = TestInfo();
    const ToolResult Result = RunTool(Input, Info, {.Path = "dump.img"});
    ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
    EXPECT_EQ(Result.Out.find("Linux"), std::string::npos) << Result.Out;
    BytesRead.push_back(Input.BytesRead());
  }
  EXPECT_EQ(BytesRead[0], BytesRead[1]);

  InfoOptions Search = TestInfo();
  Search.SearchDump = true;
  const ToolResult Found = RunTool(Small, Search);
  EXPECT_NE(Found.Out.find("VMCOREINFO    from the copy at 0x300000 in the dump\n"),
            std::string::npos)
      << Found.Out;
  EXPECT_EQ(Found.Err, "");
}

TEST(LinuxInfoTest, SaysNothingOfLinuxWithoutAVmcoreinfo) {
  auto Image = ImageBuilder().OsData(0x1122334455667788).Range(0x100000, 2).Context(1).Build();
  ToolResult Result = RunTool(Image, TestInfo());
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Out.find("Linux"), std::string::npos) << Result.Out;
  InfoOptions Json = TestInfo();
  Json.Json = true;
  Result = RunTool(Image, Json);
  EXPECT_TRUE(nlohmann::json::parse(Result.Out)["Linux"].is_null()) << Result.Out;
}

}  // namespace
