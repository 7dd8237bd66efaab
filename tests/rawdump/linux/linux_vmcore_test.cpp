// A dump of a Linux kernel becomes a vmcore: to-elf takes the kernel's
// VMCOREINFO from the first source that holds a valid one (the note at OsData,
// --vmcoreinfo, arm's copy, a copy in the dump), refuses each broken one and
// says why, and adds PT_LOADs of the kernel's text mapping. readelf, drgn and
// makedumpfile read the result.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "tests/rawdump/linux_image_builder.h"
#include "tests/rawdump/recording_source.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/linux/vmcoreinfo_source.h"

namespace {

const std::string &Text = KernelVmcoreInfo;

// The leading columns of a program header line in readelf's wide listing, in the order they are
// printed; Loads reads them by position.
struct ProgramHeader {
  std::string Type;
  uint64_t Offset, VirtAddr, PhysAddr, FileSiz;
};

std::vector<ProgramHeader> Loads(const std::string &Core) {
  // -W keeps each 64-bit program header on one line, which the line-by-line parsing below depends
  // on.
  const ProgramResult Listed = RunProgram(std::string(READELF_PATH) + " -lW " + Core);
  EXPECT_EQ(Listed.ExitCode, 0) << Listed.Output;
  std::vector<ProgramHeader> Headers;
  std::istringstream Lines(Listed.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    std::istringstream Fields(Line);
    ProgramHeader Header;
    // Headings and other segment types fail this test, so the numeric fields are read from LOAD
    // lines only. The result keeps the order of the program header table.
    if (Fields >> Header.Type && Header.Type == "LOAD") {
      Fields >> std::hex >> Header.Offset >> Header.VirtAddr >> Header.PhysAddr >> Header.FileSiz;
      Headers.push_back(Header);
    }
  }
  return Headers;
}

// The VMCOREINFO notes' descriptors, from readelf -n's hex.
std::vector<std::string> VmcoreInfoNotes(const std::string &Core) {
  const ProgramResult Notes = RunProgram(std::string(READELF_PATH) + " -n " + Core);
  EXPECT_EQ(Notes.ExitCode, 0) << Notes.Output;
  std::vector<std::string> Texts;
  std::istringstream Lines(Notes.Output);
  // readelf prints a note's owner and type on one line and its bytes on a later one, so this
  // carries the match from the first line to the second.
  bool Ours = false;
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.find("   description data: ") != std::string::npos && Ours) {
      std::istringstream Bytes(Line.substr(Line.find(':') + 1));
      std::string Text;
      for (std::string Byte; Bytes >> Byte;) {
        // Each token is one byte in hex: \"4f\" becomes 'O'. The text is rebuilt exactly, newlines
        // included, and can be compared with the source text.
        Text += static_cast<char>(std::stoi(Byte, nullptr, 16));
      }
      Texts.push_back(Text);
    }
    std::istringstream Fields(Line);
    std::string Owner, Size;
    // A second field starting with 0x is the size column, which marks an owner line. Other lines
    // leave the flag as it was; an owner line sets it anew, so a note of another owner or type
    // clears it.
    if (Fields >> Owner >> Size && Size.starts_with("0x")) {
      Ours = Owner == "VMCOREINFO" && Line.find("(0x00000000)") != std::string::npos;
    }
  }
  return Texts;
}

class LinuxVmcoreTest : public ::testing::Test {
 protected:
  ToolResult ToElf(std::vector<uint8_t> Image,
                   const std::function<void(ToElfOptions &)> &Adjust = {}) {
    ToElfOptions ToElf = TestToElf();
    ToElf.CorePath = Core();
    if (Adjust) {
      Adjust(ToElf);
    }
    return RunTool(Image, ToElf);
  }
  std::string Core() const { return Dir / "core"; }
  std::string Written(const std::string &Name, const std::string &Content) {
    WriteFile(Dir / Name, std::vector<uint8_t>(Content.begin(), Content.end()));
    return Dir / Name;
  }

  TempDir Dir;
};

// The whole error stream is compared, so an extra warning fails the test too. The summary counts
// the 5 ranges of the dump, not the 8 PT_LOADs in the core.
TEST_F(LinuxVmcoreTest, TheNoteAtOsDataBecomesTheCoresVmcoreinfoNote) {
  const ToolResult Result = ToElf(LinuxImage());
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err,
            ErrorLine("VMCOREINFO of Linux 6.1.0-test-amd64 from the note at OsData 0x103800 "
                      "(init_uts_ns's release at 0x205086 is 6.1.0-test-amd64)") +
                "rawdump: '" + Core() +
                "': ELF core of 5 memory ranges, a Linux vmcore, 0x121b8 bytes\n");
  EXPECT_EQ(VmcoreInfoNotes(Core()), std::vector<std::string>{Text});
}

TEST_F(LinuxVmcoreTest, KernelTextLoadsShareTheBytesOfTheirRangesAndAllAscend) {
  ASSERT_EQ(ToElf(LinuxImage()).ExitCode, 0);
  const auto Headers = Loads(Core());
  // Five physical ranges plus the three that meet the text mapping. This must be an ASSERT: with
  // more headers the loop would read past Expected, and with fewer the indexes further down would
  // be out of range.
  ASSERT_EQ(Headers.size(), 8u);
  const struct {
    uint64_t VirtAddr, PhysAddr, FileSiz;
  } Expected[] = {{0x100000, 0x100000, 0x4000},           {0x1fe000, 0x1fe000, 0x4000},
                  {0x204000, 0x204000, 0x4000},           {0x20e000, 0x20e000, 0x4000},
                  {0x300000, 0x300000, 0x1000},           {0xffffffff80000000, 0x200000, 0x2000},
                  {0xffffffff80004000, 0x204000, 0x4000}, {0xffffffff8000e000, 0x20e000, 0x2000}};
  for (size_t Index = 0; Index < Headers.size(); ++Index) {
    EXPECT_EQ(Headers[Index].VirtAddr, Expected[Index].VirtAddr) << "PT_LOAD " << Index;
    EXPECT_EQ(Headers[Index].PhysAddr, Expected[Index].PhysAddr) << "PT_LOAD " << Index;
    EXPECT_EQ(Headers[Index].FileSiz, Expected[Index].FileSiz) << "PT_LOAD " << Index;
  }
  // Each text load points into its physical range's bytes: no data is added.
  EXPECT_EQ(Headers[5].Offset, Headers[1].Offset + 0x2000);
  // The file keeps the dump's data order: 0x204000 was queued just before 0x1fe000, so its 0x4000
  // bytes come first although its PT_LOAD comes later.
  EXPECT_EQ(Headers[1].Offset, Headers[2].Offset + 0x4000);
  // These two ranges start inside the mapping, so their text loads begin at the range's own first
  // byte. Only the one at 0x20e000 is shorter, cut at 0x210000.
  EXPECT_EQ(Headers[6].Offset, Headers[2].Offset);
  EXPECT_EQ(Headers[7].Offset, Headers[3].Offset);
  // The last range is a hole, and the file still reaches its end.
  EXPECT_EQ(std::filesystem::file_size(Core()), Headers[4].Offset + Headers[4].FileSiz);
}

TEST_F(LinuxVmcoreTest, DrgnSeesALinuxKernelAndReadsTheBannerByItsVirtualAddress) {
  ASSERT_EQ(ToElf(LinuxImage()).ExitCode, 0);
  // The address is covered only by the text load at 0xffffffff80004000, 0x2000 bytes in, so the
  // read fails if the text loads are missing. The length leaves out the NUL, and end=\"\" avoids a
  // second newline after the banner's own.
  const ProgramResult Printed =
      RunProgram(fmt::format("{} -c 'import drgn; p = drgn.Program(); p.set_core_dump(\"{}\"); "
                             "print(bool(p.flags & drgn.ProgramFlags.IS_LINUX_KERNEL)); "
                             "print(p.read(0xffffffff80006000, {}).decode(), end=\"\")'",
                             SYSTEM_PYTHON_PATH, Core(), sizeof(BannerText) - 1));
  EXPECT_EQ(Printed.ExitCode, 0) << Printed.Output;
  EXPECT_EQ(Printed.Output, std::string("True\n") + BannerText);
}

// makedumpfile finds the note, walks the kernel's page tables to its release
// and copies every page through the core's PT_LOADs (to the end of the last,
// a hole); the kernel's memory is the same in its copy.
TEST_F(LinuxVmcoreTest, MakedumpfileCopiesTheCore) {
  ASSERT_EQ(ToElf(LinuxImage()).ExitCode, 0);
  const std::string Copy = Dir / "copy";
  // -E writes the copy as an ELF core, which drgn can open like the first one, and -d 0 excludes
  // no kind of page. 2>&1 puts both streams into Output for the search below.
  const ProgramResult Copied =
      RunProgram(fmt::format("{} -E -d 0 {} {} 2>&1", MAKEDUMPFILE_PATH, Core(), Copy));
  ASSERT_EQ(Copied.ExitCode, 0) << Copied.Output;
  EXPECT_NE(Copied.Output.find("makedumpfile Completed."), std::string::npos) << Copied.Output;
  const ProgramResult Printed =
      RunProgram(fmt::format("{} -c 'import drgn; p = drgn.Program(); p.set_core_dump(\"{}\"); "
                             "print(p.read(0xffffffff80006000, {}).decode(), end=\"\")'",
                             SYSTEM_PYTHON_PATH, Copy, sizeof(BannerText) - 1));
  EXPECT_EQ(Printed.ExitCode, 0) << Printed.Output;
  EXPECT_EQ(Printed.Output, BannerText);
}

// One way to spoil the note. Name becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores. Bytes builds the note when the test runs, and Refusal is the
// reason expected in the middle of the message.
struct BrokenNote {
  const char *Name;
  std::function<std::string()> Bytes;
  const char *Refusal;
};

// gtest calls this to show the parameter; without it a failure would dump the struct's raw bytes.
void PrintTo(const BrokenNote &Case, std::ostream *Out) { *Out << Case.Name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from LinuxVmcoreTest.
class BrokenNoteTest : public LinuxVmcoreTest, public ::testing::WithParamInterface<BrokenNote> {};

TEST_P(BrokenNoteTest, IsRefusedAndNoNoteIsWritten) {
  // A refused note does not fail the run: the exit code stays 0 and a core is still written, only
  // without the VMCOREINFO note.
  const ToolResult Result = ToElf(LinuxImage(GetParam().Bytes()));
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  // Only the first line is compared. It gathers the reasons of the three sources tried, in order:
  // the note, the copy arm kept and the pages of the dump. No --vmcoreinfo is given, so that
  // source is not mentioned.
  EXPECT_EQ(Result.Err.substr(0, Result.Err.find('\n') + 1),
            ErrorLine(std::string("no VMCOREINFO, so the core is no Linux vmcore: the note at "
                                  "OsData 0x103800: ") +
                      GetParam().Refusal +
                      "; the copy arm kept, '/nonexistent/offline-dump/vmcoreinfo': No such file "
                      "or directory; no page of the dump starts with OSRELEASE="));
  EXPECT_TRUE(VmcoreInfoNotes(Core()).empty());
  // Without a VMCOREINFO there is no phys_base to place the text mapping, so only the five
  // physical loads remain.
  EXPECT_EQ(Loads(Core()).size(), 5u);
}

// The length is given so that the view includes the NUL; from the bare literal it would stop after
// 10 characters.
const std::string_view Name("VMCOREINFO\0", 11);

// Each case changes one thing in a valid note. The size limit is tested before the dump's
// coverage: 0x1001 is refused as too long, while 0x1000 passes that limit and fails because
// 0x103818 + 0x1000 runs past the range's end at 0x104000. TextCutShort keeps the text but
// declares one byte less, which drops the final newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenNoteTest,
    ::testing::Values(
        BrokenNote{"NameSize", [] { return Note(10, Name, 0, Text.size(), Text); },
                   "namesz is 10, expected 11"},
        BrokenNote{
            "Name",
            [] { return Note(11, std::string_view("VMCOREINFX\0", 11), 0, Text.size(), Text); },
            "the name is \"VMCOREINFX\\x00\", expected \"VMCOREINFO\\0\""},
        BrokenNote{"Type", [] { return Note(11, Name, 1, Text.size(), Text); },
                   "type is 0x1, expected 0"},
        BrokenNote{"DescsizePastThePage", [] { return Note(11, Name, 0, 0x1001, Text); },
                   "descsz is 0x1001, more than the kernel's page of text (0x1000)"},
        BrokenNote{"DescsizePastTheDump", [] { return Note(11, Name, 0, 0x1000, Text); },
                   "descsz 0x1000: the dump does not hold the text's bytes"},
        BrokenNote{"TextStart",
                   [] { return Note(11, Name, 0, Text.size(), "OSRELEASX" + Text.substr(9)); },
                   "the text starts with \"OSRELEASX=6.1.0-test-amd64\\x0aPAGESIZE=4096...\", "
                   "not \"OSRELEASE=\""},
        BrokenNote{"TextCutShort", [] { return Note(11, Name, 0, Text.size() - 1, Text); },
                   "the text's last line has no newline"},
        BrokenNote{"AnotherKernelsRelease",
                   [] {
                     std::string Other = Text;
                     // The first \"test\" is the one in OSRELEASE. The replacement has the same
                     // length, so the text stays well formed and only the comparison with memory
                     // can refuse it.
                     Other.replace(Other.find("test"), 4, "best");
                     return Note(11, Name, 0, Other.size(), Other);
                   },
                   "the kernel's release at 0x205086 is \"6.1.0-test-amd64\", not "
                   "OSRELEASE=6.1.0-best-amd64"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(LinuxVmcoreTest, AnOsDataOutsideTheDumpIsRefused) {
  auto Image = LinuxImage();
  // The last range ends at 0x301000, so this address lies outside every range.
  Poke<uint64_t>(Image, 16, 0x400000);  // the header's OsData
  const ToolResult Result = ToElf(Image);
  // 24 bytes are the note's three words and its padded name, read before the descriptor.
  EXPECT_NE(Result.Err.find("the note at OsData 0x400000: the dump does not hold the 24 bytes at "
                            "0x400000"),
            std::string::npos)
      << Result.Err;
}

// The firmware overwrote the note; the next sources take over, in order.
TEST_F(LinuxVmcoreTest, WithoutTheNoteTheFileIsTaken) {
  const std::string File = Written("vmcoreinfo.txt", Text);
  const ToolResult Result = ToElf(LinuxImage(std::string(64, '\0')), [&](ToElfOptions &Settings) {
    Settings.VmcoreInfo.FilePath = File;
  });
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err.substr(0, Result.Err.rfind("rawdump: '" + Core())),
            ErrorLine("VMCOREINFO: refused the note at OsData 0x103800: namesz is 0, expected 11") +
                ErrorLine("VMCOREINFO of Linux 6.1.0-test-amd64 from '" + File +
                          "' (--vmcoreinfo) (init_uts_ns's release at 0x205086 is "
                          "6.1.0-test-amd64)"));
  EXPECT_EQ(VmcoreInfoNotes(Core()), std::vector<std::string>{Text});
  EXPECT_EQ(Loads(Core()).size(), 8u);
}

TEST_F(LinuxVmcoreTest, AnUnreadableFileIsAnError) {
  const ToolResult Result = ToElf(LinuxImage(std::string(64, '\0')), [&](ToElfOptions &Settings) {
    Settings.VmcoreInfo.FilePath = Dir / "missing";
  });
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Err, ErrorLine("cannot read --vmcoreinfo '" + Dir / "missing" +
                                  "': No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(Core()));
}

TEST_F(LinuxVmcoreTest, ArmsCopyIsTakenWhenMemoryConfirmsIt) {
  const std::string Copy = Written("armed", Text);
  const ToolResult Result = ToElf(LinuxImage(std::string(64, '\0')), [&](ToElfOptions &Settings) {
    Settings.VmcoreInfo.ArmCopyPath = Copy;
  });
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Err.find(
                ErrorLine("VMCOREINFO of Linux 6.1.0-test-amd64 from the copy arm kept, '" + Copy +
                          "' (init_uts_ns's release at 0x205086 is "
                          "6.1.0-test-amd64)")),
            std::string::npos)
      << Result.Err;
  EXPECT_EQ(VmcoreInfoNotes(Core()), std::vector<std::string>{Text});
}

// A copy of another boot (another KASLR offset moves init_uts_ns), or one
// memory cannot confirm, is refused; a page-aligned copy in the dump is next.
TEST_F(LinuxVmcoreTest, AStaleCopyIsRefusedAndACopyInTheDumpTaken) {
  std::string Stale = Text;
  Stale.replace(Stale.find("ffffffff80005000"), 16, "ffffffff80100800");
  const std::string Copy = Written("armed", Stale);
  auto Image = LinuxImage(std::string(64, '\0'));
  PokePhysical(Image, SparePage, Text);
  const ToolResult Result =
      ToElf(Image, [&](ToElfOptions &Settings) { Settings.VmcoreInfo.ArmCopyPath = Copy; });
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Err.find(ErrorLine("VMCOREINFO: refused the copy arm kept, '" + Copy +
                                      "': the kernel's release at 0x300886 is \"\", not "
                                      "OSRELEASE=6.1.0-test-amd64")),
            std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find(ErrorLine("VMCOREINFO of Linux 6.1.0-test-amd64 from the copy at "
                                      "0x300000 in the dump (init_uts_ns's release at 0x205086 is "
                                      "6.1.0-test-amd64)")),
            std::string::npos)
      << Result.Err;
  EXPECT_EQ(VmcoreInfoNotes(Core()), std::vector<std::string>{Text});
}

// Into a file, the copy of memory itself looks for the kernel's copy: the
// memory is read once, and again only to write the core anew with the copy
// found. Into anything else (stdout here) it is searched first. Both cores
// are the same.
TEST_F(LinuxVmcoreTest, IntoAFileTheDumpIsSearchedWhileItIsCopied) {
  auto WithCopy = LinuxImage(std::string(64, '\0'));
  PokePhysical(WithCopy, SparePage, Text);
  const struct {
    const char *Name;
    std::vector<uint8_t> Image;
    bool Vmcore;
  } Cases[] = {
      {.Name = "ACopyInTheDump", .Image = WithCopy, .Vmcore = true},
      {.Name = "NoCopy", .Image = LinuxImage(std::string(64, '\0')), .Vmcore = false},
  };
  const uint64_t Memory = uint64_t{17} * 4096, FirstData = 56 + 6 * 64;
  for (const auto &Case : Cases) {
    auto Bytes = Case.Image;
    MemorySource Source(Bytes);
    RecordingSource Input(Source);
    ToElfOptions ToFile = TestToElf();
    ToFile.VmcoreInfo.ArmCopyPath = Dir / "none";
    ToFile.CorePath = Core();
    const ToolResult Result = RunTool(Input, ToFile);
    ASSERT_EQ(Result.ExitCode, 0) << Case.Name << "\n" << Result.Err;
    EXPECT_EQ(VmcoreInfoNotes(Core()).size(), Case.Vmcore ? 1u : 0u) << Case.Name;
    // Once, and the few pages that choosing reads besides; twice with the core written anew.
    EXPECT_LT(Input.BytesReadIn(FirstData, Memory),
              (Case.Vmcore ? 2 : 1) * Memory + uint64_t{3} * 4096)
        << Case.Name;

    ToElfOptions ToStdout = ToFile;
    ToStdout.CorePath = "-";
    const std::string Piped = Dir / "piped";
    const int Out = ::open(Piped.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(Out, 0);
    const ToolResult Streamed = RunTool(Source, ToStdout, {}, Out);
    ::close(Out);
    ASSERT_EQ(Streamed.ExitCode, 0) << Case.Name << "\n" << Streamed.Err;
    EXPECT_EQ(ReadFile(Piped), ReadFile(Core())) << Case.Name;
  }
}

// The copy shows the finder its reads piece by piece: a page's key is found
// wherever a piece ends, inside the key too.
TEST(DumpCopyFinderTest, FindsTheKeyWhereverTheReadsAreSplit) {
  auto Image = LinuxImage(std::string(64, '\0'));
  PokePhysical(Image, SparePage, Text);
  MemorySource Source(Image);
  const ByteView View(Source);
  const DumpImage Dump = ReadDumpImage(View);
  // SparePage's range is the table's fifth, 16 pages into the memory.
  const uint64_t FirstData = 56 + 6 * 64, End = FirstData + uint64_t{17} * 4096,
                 Page = FirstData + uint64_t{16} * 4096;
  for (const uint64_t Split : {Page, Page + 5, Page + 10, Page + 4096}) {
    DumpCopyFinder Finder(Dump, View);
    const std::span<const uint8_t> Bytes(Image);
    Finder.Look(FirstData, Bytes.subspan(FirstData, Split - FirstData));
    Finder.Look(Split, Bytes.subspan(Split, End - Split));
    EXPECT_EQ(Finder.Pages(), std::vector<uint64_t>{Page}) << Split - Page;
  }
}

TEST_F(LinuxVmcoreTest, OnlyTheUsersFileMayGoUncheckedByMemory) {
  const std::string Unchecked = "OSRELEASE=6.1.0-test-amd64\nNUMBER(phys_base)=2097152\n";
  const std::string Copy = Written("armed", Unchecked);
  auto Image = LinuxImage(std::string(64, '\0'));
  PokePhysical(Image, SparePage, Unchecked);
  ToolResult Result =
      ToElf(Image, [&](ToElfOptions &Settings) { Settings.VmcoreInfo.ArmCopyPath = Copy; });
  EXPECT_NE(Result.Err.find("no VMCOREINFO, so the core is no Linux vmcore"), std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find("1 page(s) of the dump starting with OSRELEASE= refused, the first: "
                            "the copy at 0x300000 in the dump: the text gives no init_uts_ns"),
            std::string::npos)
      << Result.Err;

  Result = ToElf(Image, [&](ToElfOptions &Settings) { Settings.VmcoreInfo.FilePath = Copy; });
  EXPECT_NE(Result.Err.find("' (--vmcoreinfo) (not checked against memory: the text gives no "
                            "init_uts_ns in the kernel's mapping, or no phys_base)"),
            std::string::npos)
      << Result.Err;
  EXPECT_EQ(VmcoreInfoNotes(Core()), std::vector<std::string>{Unchecked});
}

}  // namespace
