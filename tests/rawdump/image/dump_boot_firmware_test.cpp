// What the dump boot's firmware held, from the trailer after the image: info
// lists each dumped range's type and the sum, to-elf carries the ranges in a
// note, save keeps the trailer; a trailer absent, broken or of another image
// is no trailer, said so, and the image works as without one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tests/support/trailer_builder.h"

namespace {

// Each call gives a fresh builder, so a test can change its copy, as AnotherImages does with
// OsData, and leave the others alone. The ranges become sections 0, 1 and 2, of 512, 16 and 2
// pages.
ImageBuilder Layout() {
  return ImageBuilder().Range(0x100000, 512).Range(0x400000, 16).Range(0x600000, 2).Context(1);
}

// Section 0 spans three types, section 1 is runtime data, the second page
// of section 2 lies outside the map.
const std::vector<TrailerDescriptor> Map = {
    {7, 0x0, 0x100},   {4, 0x100000, 256}, {7, 0x200000, 128},  {1, 0x280000, 128},
    {6, 0x400000, 16}, {7, 0x600000, 1},   {11, 0xFEC00000, 1},
};

std::vector<uint8_t> ImageWithTrailer() { return WithTrailer(Layout().Build(), Map); }

// Where the image ends and the trailer begins. The 530 pages take 0x212000 bytes and the rest of
// the image 0x608. The trailer offsets below are added to this.
constexpr uint64_t DumpSize = 0x212608;

InfoOptions InfoJson() {
  InfoOptions Info = TestInfo();
  Info.Json = true;
  return Info;
}

TEST(DumpBootFirmwareTest, InfoListsEachDumpedRangesTypeAndTheFirmwaresShare) {
  auto Bytes = ImageWithTrailer();
  ASSERT_EQ(Layout().Size(), DumpSize);
  const ToolResult Result = RunTool(Bytes, TestInfo());
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Err, "");
  const std::string Expected =
      "\n"
      "Dump boot     memory map of 7 descriptors in the trailer at offset 0x212608\n"
      "Section Base                         Size Type Name\n"
      "0       0x0000000000100000       0x100000 4    BootServicesData, the firmware's\n"
      "0       0x0000000000200000        0x80000 7    Conventional\n"
      "0       0x0000000000280000        0x80000 1    LoaderCode, the firmware's\n"
      "1       0x0000000000400000        0x10000 6    RuntimeServicesData, the firmware's\n"
      "2       0x0000000000600000         0x1000 7    Conventional\n"
      "0x1000 dumped bytes lie outside the dump boot's memory map\n"
      "1.6 MiB (0x190000 bytes) of this dump were the dump boot's firmware's, not the crashed "
      "system's\n"
      "\n"
      "CPU ";
  EXPECT_NE(Result.Out.find(Expected), std::string::npos) << Result.Out;
}

TEST(DumpBootFirmwareTest, JsonCarriesTheRangesAndTheSum) {
  auto Bytes = ImageWithTrailer();
  const ToolResult Result = RunTool(Bytes, InfoJson());
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  // The ranges add up to 0x211000, one page less than was dumped: the page at 0x601000 has no
  // descriptor and gets no entry.
  EXPECT_EQ(nlohmann::json::parse(Result.Out)["DumpBootFirmware"], nlohmann::json::parse(R"({
      "Bytes": "0x190000",
      "Ranges": [
        {"Base": "0x100000", "Size": "0x100000", "Type": 4, "Section": 0, "Firmware": true},
        {"Base": "0x200000", "Size": "0x80000", "Type": 7, "Section": 0, "Firmware": false},
        {"Base": "0x280000", "Size": "0x80000", "Type": 1, "Section": 0, "Firmware": true},
        {"Base": "0x400000", "Size": "0x10000", "Type": 6, "Section": 1, "Firmware": true},
        {"Base": "0x600000", "Size": "0x1000", "Type": 7, "Section": 2, "Firmware": false}]})"));
}

TEST(DumpBootFirmwareTest, OverlappingDescriptorsGiveEachByteOneType) {
  // A broken map: the first descriptor by address keeps the bytes it covers.
  auto Bytes = WithTrailer(ImageBuilder().Range(0x100000, 4).Build(),
                           {{7, 0x102000, 2}, {4, 0x100000, 3}, {3, 0x100000, 1}});
  // Type 4 covers 0x100000 to 0x102fff. Type 7 starts inside that, at 0x102000, and keeps only its
  // second page, 0x103000. Type 3, at the same base as type 4, is left with nothing. The sizes
  // thus add up to the four pages dumped, none counted twice.
  const ToolResult Result = RunTool(Bytes, InfoJson());
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(nlohmann::json::parse(Result.Out)["DumpBootFirmware"], nlohmann::json::parse(R"({
      "Bytes": "0x3000",
      "Ranges": [
        {"Base": "0x100000", "Size": "0x3000", "Type": 4, "Section": 0, "Firmware": true},
        {"Base": "0x103000", "Size": "0x1000", "Type": 7, "Section": 0, "Firmware": false}]})"));
}

// Name becomes part of the gtest name, so it must be unique and made of letters and digits. Make
// is a function so that the image is built when its test runs, not while the table is set up at
// program start.
struct MissingTrailer {
  const char *Name;
  std::function<std::vector<uint8_t>()> Make;
  std::string Message;  // info's line after "Dump boot     "
};

// gtest finds this by the argument's namespace and prints the name in its messages in place of the
// struct's raw bytes.
void PrintTo(const MissingTrailer &Case, std::ostream *Out) { *Out << Case.Name; }

// Overwrites one field of an otherwise good trailer, at an offset from the trailer's start; any
// Width but 4 writes 8 bytes. The stored check value is not brought up to date, which is what
// BrokenDescriptor relies on.
std::vector<uint8_t> Broken(uint64_t Offset, uint64_t Value, int Width) {
  auto Bytes = ImageWithTrailer();
  if (Width == 4) {
    Poke<uint32_t>(Bytes, DumpSize + Offset, static_cast<uint32_t>(Value));
  } else {
    Poke<uint64_t>(Bytes, DumpSize + Offset, Value);
  }
  return Bytes;
}

const MissingTrailer MissingTrailers[] = {
    {"InputEndsWithTheImage", [] { return Layout().Build(); },
     "no trailer at offset 0x212608: the input ends with the image"},
    {"NoneWritten",
     [] {
       auto Bytes = Layout().Build();
       // The input goes on after the image, unlike in the case above, but resize fills the new
       // bytes with zeros.
       Bytes.resize(Bytes.size() + 4096);
       return Bytes;
     },
     "no trailer at offset 0x212608: the driver that wrote the image left none"},
    {"AnotherImages",
     [] {
       // An older dump of the same size: only its OsData differs.
       auto Bytes = Layout().Build();
       // This trailer is intact in itself. It was made for an image with other OsData, so only the
       // tie between trailer and image is broken.
       const auto Trailer = TrailerFor(Layout().OsData(7).Build(), Map);
       Bytes.insert(Bytes.end(), Trailer.begin(), Trailer.end());
       return Bytes;
     },
     "the trailer at offset 0x212608 belongs to another image (an older dump's), not to this "
     "one"},
    {"BrokenCheckValue", [] { return Broken(TrailerCrcOffset, 0x12345678, 4); },
     "the trailer at offset 0x212608 is corrupt: its sizes disagree or its CRC-32 does not match "
     "its bytes"},
    {"BrokenDescriptor", [] { return Broken(TrailerDescriptorOffset(3) + 8, 0x290000, 8); },
     "the trailer at offset 0x212608 is corrupt: its sizes disagree or its CRC-32 does not match "
     "its bytes"},
    // Claiming more than the input holds: refused on the fixed part, nothing of it read.
    {"SizesDisagree", [] { return Broken(TrailerSizeOffset, 0x7FFFFFFFFFFF, 8); },
     "the trailer at offset 0x212608 is corrupt: its sizes disagree or its CRC-32 does not match "
     "its bytes"},
    {"CutShort",
     [] {
       auto Bytes = ImageWithTrailer();
       // Seven descriptors of 32 bytes after a fixed part of 48 make 272 bytes, 0x110; without the
       // last 8 the input holds 0x108.
       Bytes.resize(Bytes.size() - 8);
       return Bytes;
     },
     "the trailer at offset 0x212608 is cut short: it has 0x110 bytes, the input 0x108"},
    {"LaterVersion", [] { return Broken(TrailerVersionOffset, 2, 4); },
     "the trailer at offset 0x212608 has version 2, which this rawdump does not know"},
    {"MoreDescriptorsThanAnyMap",
     [] {
       // One more than the limit of 524288. The size field and the input's length are raised to
       // match the count, so that neither a disagreeing size nor a short input is reported first.
       const uint32_t Count = (1u << 19) + 1;
       auto Bytes = Broken(12, Count, 4);
       Poke<uint64_t>(Bytes, DumpSize + TrailerSizeOffset, 48 + 32 * uint64_t{Count});
       Bytes.resize(DumpSize + 48 + 32 * uint64_t{Count});
       return Bytes;
     },
     "the trailer at offset 0x212608 claims 524289 descriptors, more than the 524288 of any "
     "firmware's map: not read"},
};

class MissingTrailerTest : public ::testing::TestWithParam<MissingTrailer> {};

TEST_P(MissingTrailerTest, IsSaidAndTheImageWorksAsWithout) {
  auto Bytes = GetParam().Make();
  ToolResult Result = RunTool(Bytes, TestInfo());
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_NE(Result.Out.find("\nDump boot     " + GetParam().Message + "\n"), std::string::npos)
      << Result.Out;
  EXPECT_EQ(Result.Out.find("firmware's, not"), std::string::npos) << Result.Out;

  Result = RunTool(Bytes, InfoJson());
  EXPECT_EQ(Result.ExitCode, 0);
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_TRUE(Json["DumpBootFirmware"].is_null());
  EXPECT_EQ(Json["Valid"], true);
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingTrailerTest, ::testing::ValuesIn(MissingTrailers),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DumpBootFirmwareTest, ABrokenImageReadsNoTrailer) {
  auto Bytes = ImageWithTrailer();
  // The trailer is still whole, so it is the image's own fault that keeps it from being reported.
  // The JSON must still parse although the exit code is 1.
  Poke<uint32_t>(Bytes, 32, 0);  // Mode
  const ToolResult Result = RunTool(Bytes, InfoJson());
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_TRUE(nlohmann::json::parse(Result.Out)["DumpBootFirmware"].is_null());
}

// The notes of readelf -n as "owner size type" lines, and the description
// bytes of the dump boot's note.
struct ReadNotes {
  std::vector<std::string> Notes;
  std::string DumpBootData;
};

// Goes through readelf's text line by line. A note's line sets InDumpBoot, and the description
// line after it is kept only if that note was the dump boot's. The other notes are left out of the
// list, so an empty list means no dump boot note, not a core without notes.
ReadNotes NotesOf(const std::string &Core) {
  const ProgramResult Listed = RunProgram(std::string(READELF_PATH) + " -n " + Core);
  EXPECT_EQ(Listed.ExitCode, 0) << Listed.Output;
  ReadNotes Read;
  std::istringstream Lines(Listed.Output);
  bool InDumpBoot = false;
  for (std::string Line; std::getline(Lines, Line);) {
    std::istringstream Words(Line);
    std::string Owner, Size, Rest;
    Words >> Owner >> Size;
    std::getline(Words, Rest);
    if (Owner == "description") {
      if (InDumpBoot) {
        // Skips the colon and the space after it, leaving only the hex bytes.
        Read.DumpBootData = Line.substr(Line.find(':') + 2);
      }
    } else if (Size.starts_with("0x")) {
      // readelf has no name for this type and prints its number, which tells this note from the
      // others of the same owner.
      InDumpBoot = Rest.find("0x4f440003") != std::string::npos;
      if (InDumpBoot) {
        Read.Notes.push_back(Owner.append(" ").append(Size).append(" dump boot"));
      }
    }
  }
  return Read;
}

// Writes a number as readelf shows its bytes in memory, lowest first: 0x80000 with Width 4 is "00
// 00 08 00".
std::string LittleEndianHex(uint64_t Value, int Width) {
  std::string Text;
  for (int Byte = 0; Byte < Width; ++Byte) {
    Text += fmt::format("{}{:02x}", Text.empty() ? "" : " ", (Value >> (8 * Byte)) & 0xFF);
  }
  return Text;
}

TEST(DumpBootFirmwareTest, ToElfCarriesTheRangesInANoteOfItsOwn) {
  TempDir Dir;
  auto Bytes = ImageWithTrailer();
  ToElfOptions ToElf = TestToElf();
  ToElf.CorePath = Dir / "core";
  ToolResult Result = RunTool(Bytes, ToElf);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  const ReadNotes Read = NotesOf(ToElf.CorePath);
  EXPECT_EQ(Read.Notes, std::vector<std::string>{"OfflineDump 0x00000078 dump boot"});
  // Base, Size, type, flags (1: the firmware's) per range, by address.
  const struct {
    uint64_t Base, Size;
    uint32_t Type, Flags;
  } Ranges[] = {{0x100000, 0x100000, 4, 1},
                {0x200000, 0x80000, 7, 0},
                {0x280000, 0x80000, 1, 1},
                {0x400000, 0x10000, 6, 1},
                {0x600000, 0x1000, 7, 0}};
  std::string Expected;
  for (const auto &Range : Ranges) {
    Expected += (Expected.empty() ? "" : " ") + LittleEndianHex(Range.Base, 8) + " " +
                LittleEndianHex(Range.Size, 8) + " " + LittleEndianHex(Range.Type, 4) + " " +
                LittleEndianHex(Range.Flags, 4);
  }
  EXPECT_EQ(Read.DumpBootData.substr(0, Read.DumpBootData.find_last_not_of(' ') + 1), Expected);

  auto Without = Layout().Build();
  Result = RunTool(Without, ToElf);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_TRUE(NotesOf(ToElf.CorePath).Notes.empty());
}

TEST(DumpBootFirmwareTest, SaveKeepsTheTrailerAndNothingBeyondIt) {
  TempDir Dir;
  auto Partition = ImageWithTrailer();
  const size_t Kept = Partition.size();
  Partition.resize(0x400000, 0xEE);
  SaveOptions Save;
  Save.SavePath = Dir / "saved.img";
  const ToolResult Result = RunTool(Partition, Save);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err,
            fmt::format("rawdump: 'dump.img': saved 0x212718 bytes to '{}'\n", Save.SavePath));
  auto Saved = ReadFile(Save.SavePath);
  EXPECT_EQ(Saved, std::vector<uint8_t>(Partition.begin(), Partition.begin() + Kept));
  const ToolResult Info = RunTool(Saved, InfoJson());
  EXPECT_EQ(nlohmann::json::parse(Info.Out)["DumpBootFirmware"]["Bytes"], "0x190000");
}

}  // namespace
