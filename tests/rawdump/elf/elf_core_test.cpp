// to-elf: the core as real consumers read it. readelf lists the PT_NOTE
// first and a PT_LOAD per range at its physical address, and shows the notes;
// gdb and drgn read back the bytes that the image holds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/image/byte_source.h"

namespace {

// One program header as readelf prints it. Align stays text because it is picked as the last word
// of the row, not read from a fixed column.
struct ProgramHeader {
  std::string Type;
  uint64_t Offset, VirtAddr, PhysAddr, FileSiz, MemSiz;
  std::string Align;
};

// The rows of `readelf -lW`, in order.
std::vector<ProgramHeader> ProgramHeaders(const std::string &Core) {
  // With -W readelf keeps a 64-bit header on one row; without it the fields would be split over
  // two and the parsing below would fail.
  const ProgramResult Listed = RunProgram(std::string(READELF_PATH) + " -lW " + Core);
  EXPECT_EQ(Listed.ExitCode, 0) << Listed.Output;
  std::vector<ProgramHeader> Headers;
  std::istringstream Lines(Listed.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    std::istringstream Fields(Line);
    ProgramHeader Header;
    Fields >> Header.Type;
    // The first word tells a header's row from titles and other text.
    if (Header.Type != "NOTE" && Header.Type != "LOAD") {
      continue;
    }
    // Hexadecimal extraction accepts the 0x prefix, and the order of the fields is that of
    // readelf's columns.
    Fields >> std::hex >> Header.Offset >> Header.VirtAddr >> Header.PhysAddr >> Header.FileSiz >>
        Header.MemSiz;
    // The flags may print as one word or as several, as in "R E", so the words are read to the end
    // and the last one is kept as the alignment.
    for (std::string Field; Fields >> Field;) {
      Header.Align = Field;
    }
    Headers.push_back(Header);
  }
  return Headers;
}

// Two lowercase digits a byte with no separators, the form to which the output of gdb, drgn and
// readelf is brought for comparing.
std::string Hex(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (uint8_t Byte : Bytes) {
    Text += fmt::format("{:02x}", Byte);
  }
  return Text;
}

// The expected bytes follow from the address alone, so a consumer that reads from the wrong place
// gets a mismatch.
std::vector<uint8_t> PatternOf(uint64_t Address, uint64_t Length) {
  std::vector<uint8_t> Bytes;
  for (uint64_t Byte = 0; Byte < Length; ++Byte) {
    Bytes.push_back(PatternByte(Address + Byte));
  }
  return Bytes;
}

// The 16 bytes that `x/16xb Address` prints, as hex.
std::string GdbBytes(const std::string &Core, uint64_t Address) {
  // -nx keeps a user's gdb start-up files out of the result, and -batch makes gdb exit after the
  // commands.
  const ProgramResult Printed = RunProgram(
      fmt::format("{} -nx -batch -ex 'core-file {}' -ex 'x/16xb {:#x}'", GDB_PATH, Core, Address));
  std::string Bytes;
  std::istringstream Lines(Printed.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    // Memory rows look like "0x100010: 0x3c 0x3d"; gdb's other messages are skipped. From this row
    // the loop below takes "3c3d", cutting the 0x off each byte.
    if (!Line.starts_with("0x") || Line.find(':') == std::string::npos) {
      continue;
    }
    std::istringstream Fields(Line.substr(Line.find(':') + 1));
    for (std::string Byte; Fields >> Byte;) {
      Bytes += Byte.substr(2);
    }
  }
  // 16 bytes make 32 digits. Memory that gdb cannot read gives fewer, and its output then says
  // why.
  EXPECT_EQ(Bytes.size(), 32u) << Printed.Output;
  return Bytes;
}

// The True asks drgn for a physical address, so this goes by the headers' PhysAddr, while gdb's x
// command goes by VirtAddr.
std::string DrgnBytes(const std::string &Core, uint64_t Address) {
  const ProgramResult Printed =
      RunProgram(fmt::format("{} -c 'import drgn; p = drgn.Program(); p.set_core_dump(\"{}\"); "
                             "print(p.read({}, 16, True).hex())'",
                             SYSTEM_PYTHON_PATH, Core, Address));
  EXPECT_EQ(Printed.ExitCode, 0) << Printed.Output;
  return Printed.Output.substr(0, Printed.Output.find('\n'));
}

class ElfCoreTest : public ::testing::Test {
 protected:
  // The image as a file, converted through the kernel's copy path.
  std::string ToElf(const std::vector<uint8_t> &Image) {
    WriteFile(Dir / "dump.img", Image);
    FileSource Source(Dir / "dump.img", FileSource::Access::ReadOnly);
    ToElfOptions ToElf = TestToElf();
    ToElf.CorePath = Dir / "core";
    const ToolResult Result = RunTool(Source, ToElf, {.Path = Dir / "dump.img"});
    EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
    return ToElf.CorePath;
  }

  TempDir Dir;
};

constexpr uint64_t HighBase = 0x200000000;  // above 4 GiB

// Holds the layouts a converter could get wrong: two ranges that touch at 0x102000 and must stay
// apart, one with no pages, and one whose address needs more than 32 bits. Three context records
// show whether their order is kept.
std::vector<uint8_t> Image() {
  return ImageBuilder()
      .OsData(0x1122334455667788)
      .Range(0x100000, 2)
      .Range(0x102000, 1)
      .Range(0x7fff0000, 0)
      .Range(HighBase, 1)
      .Context(3)
      .Build();
}

TEST_F(ElfCoreTest, ReadelfListsTheNoteFirstThenALoadPerRangeAtItsPhysicalAddress) {
  const std::string Core = ToElf(Image());
  const ProgramResult Header = RunProgram(std::string(READELF_PATH) + " -h " + Core);
  EXPECT_NE(Header.Output.find("CORE (Core file)"), std::string::npos) << Header.Output;
  EXPECT_NE(Header.Output.find("Advanced Micro Devices X86-64"), std::string::npos);

  const auto Headers = ProgramHeaders(Core);
  // Four ranges and the note. The check is fatal because the headers are indexed below.
  ASSERT_EQ(Headers.size(), 5u);
  EXPECT_EQ(Headers[0].Type, "NOTE");
  const struct {
    uint64_t Base, Size;
  } Ranges[] = {{0x100000, 0x2000}, {0x102000, 0x1000}, {0x7fff0000, 0}, {HighBase, 0x1000}};
  for (size_t Index = 0; Index < std::size(Ranges); ++Index) {
    const ProgramHeader &Load = Headers[Index + 1];
    EXPECT_EQ(Load.Type, "LOAD");
    EXPECT_EQ(Load.VirtAddr, Ranges[Index].Base);
    EXPECT_EQ(Load.PhysAddr, Ranges[Index].Base);
    EXPECT_EQ(Load.FileSiz, Ranges[Index].Size);
    EXPECT_EQ(Load.MemSiz, Ranges[Index].Size);
    // An alignment of 0 means that ELF asks for none, so a range's file offset need not match its
    // address within a page.
    EXPECT_EQ(Load.Align, "0");
  }
  // The ranges' bytes are where their headers say.
  const auto Bytes = ReadFile(Core);
  const ProgramHeader &High = Headers[4];
  // Keeps the iterators below inside the file if the offset is wrong.
  ASSERT_LE(High.Offset + High.FileSiz, Bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(Bytes.begin() + High.Offset, Bytes.begin() + High.Offset + 0x1000),
            PatternOf(HighBase, 0x1000));
}

TEST_F(ElfCoreTest, ReadelfShowsEachContextRecordUnchangedAndTheOsData) {
  const ProgramResult Notes = RunProgram(std::string(READELF_PATH) + " -n " + ToElf(Image()));
  ASSERT_EQ(Notes.ExitCode, 0) << Notes.Output;
  std::vector<std::string> Records;
  std::string OsData;
  std::istringstream Lines(Notes.Output);
  std::string Kind;
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.find("OfflineDump") != std::string::npos) {
      // readelf prints a note's owner, size and type on one line and its bytes on a later one, so
      // the heading is kept until the data turns up.
      Kind = Line;
      continue;
    }
    const auto Data = Line.find("description data: ");
    if (Data == std::string::npos) {
      continue;
    }
    std::string Hex;
    // 18 is the length of "description data: ", so just the bytes are left, and joining them drops
    // the spaces.
    std::istringstream Bytes(Line.substr(Data + 18));
    for (std::string Byte; Bytes >> Byte;) {
      Hex += Byte;
    }
    // Size and type must both match: 0x4d0 is the 1232 bytes of a context record, and the OS data
    // has 8.
    if (Kind.find("0x000004d0") != std::string::npos &&
        Kind.find("(0x4f440001)") != std::string::npos) {
      Records.push_back(Hex);
    } else if (Kind.find("0x00000008") != std::string::npos &&
               Kind.find("(0x4f440002)") != std::string::npos) {
      OsData = Hex;
    }
  }
  // The value 0x1122334455667788 is stored little-endian, so its lowest byte, 88, comes first.
  EXPECT_EQ(OsData, "8877665544332211");
  ASSERT_EQ(Records.size(), 3u) << Notes.Output;
  for (uint32_t Index = 0; Index < 3; ++Index) {
    std::vector<uint8_t> Record;
    for (uint32_t Byte = 0; Byte < 1232; ++Byte) {
      // The expected byte depends on the record's index as well, which ties each note to its place
      // in the image.
      Record.push_back(ContextByte(Index, Byte));
    }
    EXPECT_EQ(Records[Index], Hex(Record)) << "record " << Index;
  }
}

TEST_F(ElfCoreTest, GdbAndDrgnReadTheBytesTheImageHolds) {
  const std::string Core = ToElf(Image());
  // The second read runs from 0x101ff8 to 0x102007, across the border of two ranges, and the third
  // takes the last 16 bytes of the high one.
  for (uint64_t Address : {uint64_t{0x100010}, uint64_t{0x101ff8}, HighBase + 0xff0}) {
    const std::string Expected = Hex(PatternOf(Address, 16));
    EXPECT_EQ(GdbBytes(Core, Address), Expected) << fmt::format("gdb at {:#x}", Address);
    EXPECT_EQ(DrgnBytes(Core, Address), Expected) << fmt::format("drgn at {:#x}", Address);
  }
}

TEST_F(ElfCoreTest, CopyPathsAgree) {
  const auto Bytes = Image();
  const auto FromFile = ReadFile(ToElf(Bytes));
  auto InMemory = Bytes;
  ToElfOptions ToElf = TestToElf();
  ToElf.CorePath = Dir / "memory-core";
  ASSERT_EQ(RunTool(InMemory, ToElf).ExitCode, 0);
  EXPECT_EQ(ReadFile(ToElf.CorePath), FromFile);
}

// 65,535 program headers no longer fit e_phnum: section header 0 carries the count.
class ElfExtendedNumberingTest : public ElfCoreTest,
                                 public ::testing::WithParamInterface<uint32_t> {};

// Fills the table with empty ranges, which add headers but no data, and puts the one real page
// last. Reading that page shows that gdb found the full count and the data behind the whole table.
TEST_P(ElfExtendedNumberingTest, GdbReadsTheLastRange) {
  const uint32_t Ranges = GetParam();
  ImageBuilder Builder;
  for (uint32_t Index = 0; Index + 1 < Ranges; ++Index) {
    Builder.Range(0x1000 * uint64_t{Index}, 0);
  }
  const std::string Core = ToElf(Builder.Range(HighBase, 1).Build());
  const std::string Count = std::to_string(Ranges + 1);
  const ProgramResult Header = RunProgram(std::string(READELF_PATH) + " -h " + Core);
  // The note adds one header. 65533 ranges give 65534, which is printed plainly; 65534 give 65535,
  // the value that marks an extended count, shown as "65535 (65535)"; 70000 give "65535 (70001)".
  const std::string Expected = Ranges + 1 >= 0xFFFF ? "65535 (" + Count + ")" : Count;
  EXPECT_NE(Header.Output.find("Number of program headers:         " + Expected + "\n"),
            std::string::npos)
      << Header.Output;
  const auto Headers = ProgramHeaders(Core);
  ASSERT_EQ(Headers.size(), Ranges + 1);
  EXPECT_EQ(Headers.front().Type, "NOTE");
  EXPECT_EQ(Headers.back().PhysAddr, HighBase);
  EXPECT_EQ(GdbBytes(Core, HighBase + 0x20), Hex(PatternOf(HighBase + 0x20, 16)));
}

// The first two counts lie on either side of the limit, the third well past it.
INSTANTIATE_TEST_SUITE_P(Counts, ElfExtendedNumberingTest,
                         ::testing::Values(65533u, 65534u, 70000u));

TEST_F(ElfCoreTest, RefusesToOverwriteItsInputAndLeavesNoCoreOnFailure) {
  auto Bytes = Image();
  WriteFile(Dir / "dump.img", Bytes);
  FileSource Source(Dir / "dump.img", FileSource::Access::ReadOnly);
  ToElfOptions ToElf = TestToElf();
  ToElf.CorePath = Dir / "./dump.img";
  ToolResult Result = RunTool(Source, ToElf, {.Path = Dir / "dump.img"});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Err, "rawdump: '" + Dir / "dump.img" + "': '" + ToElf.CorePath +
                            "' is the input itself: it would be overwritten\n");
  EXPECT_EQ(ReadFile(Dir / "dump.img"), Bytes);

  Poke<uint32_t>(Bytes, 8, 0);
  ToElf = TestToElf();
  ToElf.CorePath = Dir / "core";
  Result = RunTool(Bytes, ToElf);
  EXPECT_EQ(Result.Err, ErrorLine("header at offset 0x8: Version is 0x0, expected 0x1000"));
  EXPECT_FALSE(std::filesystem::exists(ToElf.CorePath));
}

}  // namespace
