// save on failing sectors: what reads is saved, an unreadable page is saved
// as zeros and named, and the command ends with exit 1; a read that fails
// and then works costs nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/rawdump/failing_source.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"

namespace {

// 16 pages of memory at 0x100000, whose data starts at image offset 0xb8.
std::vector<uint8_t> Dump() { return ImageBuilder().Range(0x100000, 16).Context(1).Build(); }

// Pairs what the command reported with what it left on disk, so a test can hold the exit code and
// messages against the bytes.
struct Saved {
  ToolResult Result;
  std::vector<uint8_t> File;  // empty when none was made
};

const ImageInput DumpImg{.Path = "dump.img"};

class RescueTest : public ::testing::Test {
 protected:
  Saved Save(FailingSource &Source) {
    SaveOptions Save;
    Save.SavePath = Dir / "saved.img";
    Saved Result{RunTool(Source, Save, DumpImg), {}};
    if (std::filesystem::exists(Save.SavePath)) {
      Result.File = ReadFile(Save.SavePath);
    }
    return Result;
  }

  TempDir Dir;
  // A member rather than a constant because JsonSaysSoWhenNothingIsSaved damages its header in
  // place.
  std::vector<uint8_t> Bytes = Dump();
};

TEST_F(RescueTest, AnUnreadablePageIsSavedAsZerosAndNamed) {
  const struct {
    const char *Name;
    // The Bad pair is what the source refuses to read, the Zero pair what the saved file must hold
    // as zeros. They differ for OneSector: 0x200 bad bytes at 0x5200 cost the page from 0x5000 to
    // 0x5fff. The address in a message is 0x100000 plus the offset less 0xb8, so offset 0x2000
    // gives 0x101f48.
    uint64_t BadOffset, BadLength;
    uint64_t ZeroOffset, ZeroLength;
    std::string Lines;
  } Cases[] = {
      {"OnePage", 0x2000, 0x1000, 0x2000, 0x1000,
       "rawdump: 'dump.img': 0x1000 bytes at offset 0x2000 (section 0, physical address "
       "0x101f48) unreadable (read of 4096 bytes at offset 0x2000 failed: Input/output error), "
       "saved as zeros\n"
       "rawdump: 'dump.img': 1 unreadable ranges (0x1000 bytes) were saved as zeros\n"},
      // A bad sector costs the page it lies in, as a device's page cache reads it.
      {"OneSector", 0x5200, 0x200, 0x5000, 0x1000,
       "rawdump: 'dump.img': 0x1000 bytes at offset 0x5000 (section 0, physical address "
       "0x104f48) unreadable (read of 4096 bytes at offset 0x5000 failed: Input/output error), "
       "saved as zeros\n"
       "rawdump: 'dump.img': 1 unreadable ranges (0x1000 bytes) were saved as zeros\n"},
      {"NeighboursMerge", 0x3000, 0x2000, 0x3000, 0x2000,
       "rawdump: 'dump.img': 0x2000 bytes at offset 0x3000 (section 0, physical address "
       "0x102f48) unreadable (read of 4096 bytes at offset 0x3000 failed: Input/output error), "
       "saved as zeros\n"
       "rawdump: 'dump.img': 1 unreadable ranges (0x2000 bytes) were saved as zeros\n"},
  };
  for (const auto &Case : Cases) {
    // The cases share one directory, and save keeps a file that has the name already, so the file
    // of the case before has to go first.
    std::filesystem::remove(Dir / "saved.img");
    auto Input = Bytes;
    FailingSource Source(Input);
    Source.Fail(Case.BadOffset, Case.BadLength);
    const Saved Result = Save(Source);
    // The exit code is 1 although a file was made: zeros in place of data must not pass for a full
    // success.
    EXPECT_EQ(Result.Result.ExitCode, 1) << Case.Name;
    auto Expected = Bytes;
    // Comparing the whole file also shows that its length and the bytes around the hole are
    // unchanged, so what follows the bad page is still at its offset.
    std::fill_n(Expected.begin() + static_cast<ptrdiff_t>(Case.ZeroOffset), Case.ZeroLength, 0);
    EXPECT_EQ(Result.File, Expected) << Case.Name;
    EXPECT_EQ(Result.Result.Err, "rawdump: 'dump.img': saved " +
                                     fmt::format("{:#x}", Bytes.size()) + " bytes to '" +
                                     Dir / "saved.img" + "'\n" + Case.Lines)
        << Case.Name;
  }
}

TEST_F(RescueTest, AReadThatWorksOnATryAgainCostsNothing) {
  FailingSource Source(Bytes);
  // It fails the fast copy, then twice more: the third try of the slow way reads it.
  Source.Fail(0x2000, 0x200, 3);
  const Saved Result = Save(Source);
  EXPECT_EQ(Result.Result.ExitCode, 0) << Result.Result.Err;
  // The exit code alone would not show a page left as zeros, so the file is compared with the full
  // image.
  EXPECT_EQ(Result.File, Bytes);
}

TEST_F(RescueTest, AnOlderFileOfTheNameIsKept) {
  WriteFile(Dir / "saved.img", {'o', 'l', 'd'});
  FailingSource Source(Bytes);
  Source.Fail(0x2000, 0x1000);
  const Saved Result = Save(Source);
  // A save with an unreadable page ends with 1 too, so it takes the kept bytes and the message to
  // show that the older file was the reason.
  EXPECT_EQ(Result.Result.ExitCode, 1);
  EXPECT_EQ(Result.File, (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_NE(Result.Result.Err.find("names a file already, which is kept"), std::string::npos)
      << Result.Result.Err;
  // Joining an empty name gives the directory itself. Its one entry is the older file, so no
  // partial or temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir / ""), {}), 1);
}

TEST_F(RescueTest, JsonListsTheUnreadableRanges) {
  FailingSource Source(Bytes);
  Source.Fail(0x2000, 0x1000);
  Source.Fail(0x10200, 0x200);  // in the last page, which the processor context shares
  SaveOptions Save;
  Save.SavePath = Dir / "saved.img";
  Save.Json = true;
  const ToolResult Result = RunTool(Source, Save, DumpImg);
  EXPECT_EQ(Result.ExitCode, 1);
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Saved"], true);
  EXPECT_EQ(Json["Bytes"], "0x10588");
  EXPECT_EQ(Json["Unreadable"], nlohmann::json::parse(R"([
      {"Offset": "0x2000", "DiskOffset": "0x2000", "Length": "0x1000", "Section": 0,
       "Address": "0x101f48",
       "Reason": "read of 4096 bytes at offset 0x2000 failed: Input/output error"},
      {"Offset": "0x10000", "DiskOffset": "0x10000", "Length": "0x588", "Section": 0,
       "Address": "0x10ff48",
       "Reason": "read of 1416 bytes at offset 0x10000 failed: Input/output error"}])"));
}

TEST_F(RescueTest, JsonSaysSoWhenNothingIsSaved) {
  Poke<uint32_t>(Bytes, 32, 0);  // Mode
  FailingSource Source(Bytes);
  SaveOptions Save;
  Save.SavePath = Dir / "saved.img";
  Save.Json = true;
  const ToolResult Result = RunTool(Source, Save, DumpImg);
  EXPECT_EQ(Result.ExitCode, 1);
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Valid"], false);
  EXPECT_EQ(Json["Saved"], false);
  EXPECT_EQ(Json["Problem"]["Message"], "header at offset 0x20: Mode is 0x0, expected 0x1");
  EXPECT_FALSE(std::filesystem::exists(Save.SavePath));
}

// The layout's rules read the header and the table alone: only --data finds a bad data sector.
TEST_F(RescueTest, VerifyDataReadsEveryByte) {
  FailingSource Source(Bytes);
  Source.Fail(0x2000, 0x1000);
  VerifyOptions Verify;
  EXPECT_EQ(RunTool(Source, Verify, DumpImg).ExitCode, 0);
  Verify.Data = true;
  const ToolResult Result = RunTool(Source, Verify, DumpImg);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Out, "");
  EXPECT_EQ(Result.Err,
            "rawdump: 'dump.img': 0x1000 bytes at offset 0x2000 (section 0, physical address "
            "0x101f48) unreadable (read of 4096 bytes at offset 0x2000 failed: Input/output "
            "error)\n"
            "rawdump: 'dump.img': the layout holds, but 1 unreadable ranges (0x1000 bytes) do not "
            "read\n");
  Verify.Json = true;
  const auto Json = nlohmann::json::parse(RunTool(Source, Verify, DumpImg).Out);
  EXPECT_EQ(Json["Valid"], true);
  EXPECT_EQ(Json["Unreadable"].size(), 1u);

  FailingSource Whole(Bytes);
  Verify.Json = false;
  const ToolResult Read = RunTool(Whole, Verify, DumpImg);
  EXPECT_EQ(Read.ExitCode, 0) << Read.Err;
  EXPECT_EQ(Read.Out,
            "valid: 1 memory range (0x10000 bytes), 1 context record, DumpSize 0x10588, every "
            "byte read\n");
}

}  // namespace
