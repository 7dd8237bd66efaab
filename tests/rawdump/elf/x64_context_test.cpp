// x86-64 context records decoded: in to-elf each becomes a thread of the core
// (LWP = record index + 1), as gdb, drgn and readelf read it back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/elf/elf_core.h"
#include "tools/rawdump/image/byte_source.h"

namespace {

using Setter = void (*)(X64ProcessorContext &, uint64_t);

// Each row works both ways: TwoProcessors writes Cpu0 and Cpu1 into the two records through Set,
// and the gdb test expects the same numbers back. A row added here is therefore both set and
// checked.
struct RegisterCase {
  const char *Gdb;  // gdb's expression
  Setter Set;
  uint64_t Cpu0, Cpu1;
};

// A lambda without captures converts to the plain function pointer Setter. The cast narrows the
// value to the field's own type, so a row's value must fit its field, or gdb's answer would differ
// from the row.
#define FIELD(Name) \
  [](X64ProcessorContext &R, uint64_t V) { R.Name = static_cast<decltype(R.Name)>(V); }
// Leaves the record as it was, so a row that uses it must expect 0 on both processors.
constexpr auto NoField = [](X64ProcessorContext &, uint64_t) {};

// A distinct value in every register of either processor; those the record
// has no field for read as 0.
const RegisterCase Registers[] = {
    {.Gdb = "$rax", .Set = FIELD(Rax), .Cpu0 = 0x1a1a00000000a001, .Cpu1 = 0x2a2a00000000a002},
    {.Gdb = "$rbx", .Set = FIELD(Rbx), .Cpu0 = 0x1b1b00000000b001, .Cpu1 = 0x2b2b00000000b002},
    {.Gdb = "$rcx", .Set = FIELD(Rcx), .Cpu0 = 0x1c1c00000000c001, .Cpu1 = 0x2c2c00000000c002},
    {.Gdb = "$rdx", .Set = FIELD(Rdx), .Cpu0 = 0x1d1d00000000d001, .Cpu1 = 0x2d2d00000000d002},
    {.Gdb = "$rsi", .Set = FIELD(Rsi), .Cpu0 = 0x1e1e00000000e001, .Cpu1 = 0x2e2e00000000e002},
    {.Gdb = "$rdi", .Set = FIELD(Rdi), .Cpu0 = 0x1f1f00000000f001, .Cpu1 = 0x2f2f00000000f002},
    {.Gdb = "$rbp", .Set = FIELD(Rbp), .Cpu0 = 0x100f00, .Cpu1 = 0x100e00},
    {.Gdb = "$rsp", .Set = FIELD(Rsp), .Cpu0 = 0x100ff0, .Cpu1 = 0x100800},
    {.Gdb = "$r8", .Set = FIELD(R8), .Cpu0 = 0x1008000000000801, .Cpu1 = 0x2008000000000802},
    {.Gdb = "$r9", .Set = FIELD(R9), .Cpu0 = 0x1009000000000901, .Cpu1 = 0x2009000000000902},
    {.Gdb = "$r10", .Set = FIELD(R10), .Cpu0 = 0x1010000000001001, .Cpu1 = 0x2010000000001002},
    {.Gdb = "$r11", .Set = FIELD(R11), .Cpu0 = 0x1011000000001101, .Cpu1 = 0x2011000000001102},
    {.Gdb = "$r12", .Set = FIELD(R12), .Cpu0 = 0x1012000000001201, .Cpu1 = 0x2012000000001202},
    {.Gdb = "$r13", .Set = FIELD(R13), .Cpu0 = 0x1013000000001301, .Cpu1 = 0x2013000000001302},
    {.Gdb = "$r14", .Set = FIELD(R14), .Cpu0 = 0x1014000000001401, .Cpu1 = 0x2014000000001402},
    {.Gdb = "$r15", .Set = FIELD(R15), .Cpu0 = 0x1015000000001501, .Cpu1 = 0x2015000000001502},
    {.Gdb = "$rip", .Set = FIELD(Rip), .Cpu0 = 0x100010, .Cpu1 = 0x100020},
    {.Gdb = "$eflags", .Set = FIELD(EFlags), .Cpu0 = 0x202, .Cpu1 = 0x40046},
    {.Gdb = "$cs", .Set = FIELD(SegCs), .Cpu0 = 0x38, .Cpu1 = 0x33},
    {.Gdb = "$ss", .Set = FIELD(SegSs), .Cpu0 = 0x30, .Cpu1 = 0x2b},
    {.Gdb = "$ds", .Set = FIELD(SegDs), .Cpu0 = 0x28, .Cpu1 = 0x23},
    {.Gdb = "$es", .Set = FIELD(SegEs), .Cpu0 = 0x20, .Cpu1 = 0x1b},
    {.Gdb = "$fs", .Set = FIELD(SegFs), .Cpu0 = 0x48, .Cpu1 = 0x53},
    {.Gdb = "$gs", .Set = FIELD(SegGs), .Cpu0 = 0x50, .Cpu1 = 0x63},
    {.Gdb = "$fs_base", .Set = NoField, .Cpu0 = 0, .Cpu1 = 0},
    {.Gdb = "$gs_base", .Set = NoField, .Cpu0 = 0, .Cpu1 = 0},
    {.Gdb = "$orig_rax", .Set = NoField, .Cpu0 = 0, .Cpu1 = 0},
};
#undef FIELD

// The FXSAVE area gives gdb its SSE state; the record's own MxCsr does not.
void SetFxSave(X64ProcessorContext &Record, uint32_t MxCsr, uint8_t FirstXmm0Byte) {
  // Differs from both values the callers put in the FXSAVE area, 0x1fa0 and 0x9f80, so a core
  // filled from this field would show in $mxcsr.
  Record.MxCsr = 0x1f80;
  // The FXSAVE layout keeps MXCSR at byte 24 and XMM0 at byte 160.
  std::memcpy(Record.FxSaveArea + 24, &MxCsr, sizeof(MxCsr));
  for (uint8_t Byte = 0; Byte < 16; ++Byte) {
    // The bytes rise with the address: a first byte of 0x10 gives 0x10 to 0x1f. Read as one
    // little-endian 128-bit number, the last byte comes first, which is why gdb is expected to
    // print 0x1f1e...1110.
    Record.FxSaveArea[160 + Byte] = static_cast<uint8_t>(FirstXmm0Byte + Byte);
  }
}

// The vector starts with zeroed records, so whatever neither the table nor SetFxSave writes stays
// 0. Both records end up with nonzero registers, which they need to count as threads.
std::vector<X64ProcessorContext> TwoProcessors() {
  std::vector<X64ProcessorContext> Records(2);
  for (const RegisterCase &Case : Registers) {
    Case.Set(Records[0], Case.Cpu0);
    Case.Set(Records[1], Case.Cpu1);
  }
  SetFxSave(Records[0], 0x1fa0, 0x10);
  SetFxSave(Records[1], 0x9f80, 0x20);
  return Records;
}

// The one page at 0x100000 holds RIP, RSP and RBP of both processors (0x100010 to 0x100ff0), so a
// debugger can read memory at those addresses from the core.
std::vector<uint8_t> ImageWithThreads() {
  return ImageBuilder().Range(0x100000, 1).Context(TwoProcessors()).Build();
}

class ElfThreadsTest : public ::testing::Test {
 protected:
  std::string ToElf(std::vector<uint8_t> Image) {
    ToElfOptions ToElf = TestToElf();
    ToElf.CorePath = Dir / "core";
    const ToolResult Result = RunTool(Image, ToElf);
    EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
    return ToElf.CorePath;
  }

  TempDir Dir;
};

// The values gdb prints for Expressions on gdb thread Thread, in order.
std::vector<std::string> GdbValues(const std::string &Core, int Thread,
                                   const std::vector<std::string> &Expressions) {
  // -nx keeps the user's gdb start-up files from changing the output. The commands run in the
  // order given, so the thread is selected before the first expression is printed.
  std::string Command =
      fmt::format("{} -nx -batch -ex 'core-file {}' -ex 'thread {}'", GDB_PATH, Core, Thread);
  for (const std::string &Expression : Expressions) {
    Command += fmt::format(" -ex 'p/x {}'", Expression);
  }
  const ProgramResult Printed = RunProgram(Command);
  std::vector<std::string> Values;
  std::istringstream Lines(Printed.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    // Keeps the lines of gdb's value history and drops its banner and frame lines: "$1 = 0x202"
    // yields "0x202".
    if (Line.starts_with("$") && Line.find(" = ") != std::string::npos) {
      Values.push_back(Line.substr(Line.find(" = ") + 3));
    }
  }
  // An expression gdb cannot evaluate gives no value line, and the values after it would move up
  // one place. The count shows this, with gdb's whole output as the message.
  EXPECT_EQ(Values.size(), Expressions.size()) << Printed.Output;
  return Values;
}

TEST_F(ElfThreadsTest, GdbReadsEveryRegisterOnTheRightThread) {
  const std::string Core = ToElf(ImageWithThreads());
  std::vector<std::string> Expressions;
  for (const RegisterCase &Case : Registers) {
    Expressions.push_back(Case.Gdb);
  }
  // These are gdb's thread numbers. No record is zero here, so thread 1 is record 0 and thread 2
  // is record 1.
  for (int Thread : {1, 2}) {
    const auto Values = GdbValues(Core, Thread, Expressions);
    // GdbValues only notes a wrong count and goes on, so the test must stop here before it indexes
    // Values by row.
    ASSERT_EQ(Values.size(), std::size(Registers));
    for (size_t Index = 0; Index < std::size(Registers); ++Index) {
      const RegisterCase &Case = Registers[Index];
      // The # form writes 0 as 0x0, as p/x does, so the rows without a field compare like the
      // others.
      EXPECT_EQ(Values[Index], fmt::format("{:#x}", Thread == 1 ? Case.Cpu0 : Case.Cpu1))
          << Case.Gdb << " on thread " << Thread;
    }
  }
}

TEST_F(ElfThreadsTest, GdbReadsXmm0AndMxcsrFromTheFxSaveArea) {
  const std::string Core = ToElf(ImageWithThreads());
  EXPECT_EQ(GdbValues(Core, 1, {"$xmm0.uint128", "$mxcsr"}),
            (std::vector<std::string>{"0x1f1e1d1c1b1a19181716151413121110", "0x1fa0"}));
  EXPECT_EQ(GdbValues(Core, 2, {"$xmm0.uint128", "$mxcsr"}),
            (std::vector<std::string>{"0x2f2e2d2c2b2a29282726252423222120", "0x9f80"}));
}

TEST_F(ElfThreadsTest, GdbNumbersTheThreadsByLwpAndReadsTheStackAtRsp) {
  const std::string Core = ToElf(ImageWithThreads());
  // The order matters: the threads are listed while gdb still has the first one selected, which
  // the star below expects, and only then does thread 2 make $rsp mean record 1's stack pointer.
  const ProgramResult Printed = RunProgram(fmt::format(
      "{} -nx -batch -ex 'core-file {}' -ex 'info threads' -ex 'thread 2' -ex 'x/4xb $rsp'",
      GDB_PATH, Core));
  EXPECT_NE(Printed.Output.find("* 1    LWP 1"), std::string::npos) << Printed.Output;
  EXPECT_NE(Printed.Output.find("  2    LWP 2"), std::string::npos) << Printed.Output;
  // RSP of record 1 is 0x100800, inside the image's one range.
  const std::string Stack =
      fmt::format("0x100800:\t{:#04x}\t{:#04x}\t{:#04x}\t{:#04x}", PatternByte(0x100800),
                  PatternByte(0x100801), PatternByte(0x100802), PatternByte(0x100803));
  // gdb writes each byte with two digits, hence the width of 4 with the 0x: a byte 5 is 0x05. The
  // address and the bytes are separated by tabs.
  EXPECT_NE(Printed.Output.find(Stack), std::string::npos) << Printed.Output;
}

TEST_F(ElfThreadsTest, DrgnListsTheThreadsWithTheirRegisters) {
  const std::string Core = ToElf(ImageWithThreads());
  // The script stands in single quotes for the shell, so its Python strings use double ones. The
  // threads are sorted by tid, so the test does not depend on the order in which drgn yields them.
  const ProgramResult Printed =
      RunProgram(fmt::format("{} -c 'import drgn\np = drgn.Program()\np.set_core_dump(\"{}\")\n"
                             "for t in sorted(p.threads(), key=lambda t: t.tid):\n"
                             "    r = t.stack_trace()[0].registers()\n"
                             "    print(t.tid, hex(r[\"rip\"]), hex(r[\"rsp\"]), hex(r[\"r15\"]))'",
                             SYSTEM_PYTHON_PATH, Core));
  EXPECT_EQ(Printed.ExitCode, 0) << Printed.Output;
  // Compared whole, so a third thread would fail the test as surely as a wrong register.
  EXPECT_EQ(Printed.Output,
            "1 0x100010 0x100ff0 0x1015000000001501\n"
            "2 0x100020 0x100800 0x2015000000001502\n");
}

// The notes in the PT_NOTE, in order, as "owner type" from readelf -n.
std::vector<std::string> NoteList(const std::string &Core) {
  const ProgramResult Notes = RunProgram(std::string(READELF_PATH) + " -n " + Core);
  EXPECT_EQ(Notes.ExitCode, 0) << Notes.Output;
  std::vector<std::string> List;
  std::istringstream Lines(Notes.Output);
  for (std::string Line; std::getline(Lines, Line);) {
    std::istringstream Fields(Line);
    std::string Owner, Size, Type;
    // A note's line has its size in hex as the second word, as in "CORE 0x00000150 NT_PRSTATUS".
    // The heading and the lines with a note's details have another word there and are passed over.
    // A type readelf cannot name starts with "Unknown", and that word is what the list holds.
    if (Fields >> Owner >> Size >> Type && Size.starts_with("0x")) {
      List.push_back(Owner.append(" ").append(Type));
    }
  }
  return List;
}

TEST_F(ElfThreadsTest, ThreadNotesFollowTheRawNotesOnePairPerRecord) {
  // One raw note is there even without a context, as the second check shows, and each record adds
  // another: two records give three. The thread notes come after all of them.
  EXPECT_EQ(NoteList(ToElf(ImageWithThreads())),
            (std::vector<std::string>{"OfflineDump Unknown", "OfflineDump Unknown",
                                      "OfflineDump Unknown", "CORE NT_PRSTATUS", "CORE NT_FPREGSET",
                                      "CORE NT_PRSTATUS", "CORE NT_FPREGSET"}));
  EXPECT_EQ(NoteList(ToElf(ImageBuilder().Range(0x100000, 1).Build())),
            (std::vector<std::string>{"OfflineDump Unknown"}));
}

// A zero record (what arm leaves, or a CPU the crash path never saved) is no
// thread, or debuggers would show a CPU stopped at RIP 0; its bytes stay in
// the raw notes, and the others keep their LWP.
TEST_F(ElfThreadsTest, ZeroRecordsGetNoThread) {
  std::vector<X64ProcessorContext> Records = TwoProcessors();
  // In front, so that the zero record takes index 0 and the real ones move to 1 and 2. Numbering
  // only the threads that are made would give LWP 1 and 2 and fail below.
  Records.insert(Records.begin(), X64ProcessorContext{});
  const std::string Core = ToElf(ImageBuilder().Range(0x100000, 1).Context(Records).Build());
  // Four raw notes, one more than the three records, but only two pairs of thread notes.
  EXPECT_EQ(NoteList(Core), (std::vector<std::string>{"OfflineDump Unknown", "OfflineDump Unknown",
                                                      "OfflineDump Unknown", "OfflineDump Unknown",
                                                      "CORE NT_PRSTATUS", "CORE NT_FPREGSET",
                                                      "CORE NT_PRSTATUS", "CORE NT_FPREGSET"}));
  const ProgramResult Printed = RunProgram(
      fmt::format("{} -nx -batch -ex 'core-file {}' -ex 'info threads'", GDB_PATH, Core));
  // The space after the number ends it, so that LWP 1 cannot match a longer number such as LWP 10.
  EXPECT_EQ(Printed.Output.find("LWP 1 "), std::string::npos) << Printed.Output;
  EXPECT_NE(Printed.Output.find("LWP 2 "), std::string::npos) << Printed.Output;
  EXPECT_NE(Printed.Output.find("LWP 3 "), std::string::npos) << Printed.Output;
  // gdb counts the threads it finds, so its thread 1 is LWP 2, the first record with contents.
  // This must run before the next ToElf, which writes over the same core.
  EXPECT_EQ(GdbValues(Core, 1, {"$rip"}), (std::vector<std::string>{"0x100010"}));

  const std::vector<X64ProcessorContext> AllZero(2);
  // With zero records alone no thread note is left, while the raw notes still number one more than
  // the records.
  EXPECT_EQ(NoteList(ToElf(ImageBuilder().Range(0x100000, 1).Context(AllZero).Build())),
            (std::vector<std::string>{"OfflineDump Unknown", "OfflineDump Unknown",
                                      "OfflineDump Unknown"}));
}

// A record's contents are its writer's concern: another architecture's image
// is valid, and its records pass through as notes, with no threads made of them.
TEST_F(ElfThreadsTest, RecordsOfAnotherArchitecturePassThroughWithoutThreads) {
  auto Bytes = ImageWithThreads();
  const uint32_t ContextIndex = Peek<uint32_t>(Bytes, 52) - 1;
  Poke<uint16_t>(Bytes, SectionRecordOffset(ContextIndex) + 28, 0xAA64);
  const ToolResult Verified = RunTool(Bytes, VerifyOptions{});
  EXPECT_EQ(Verified.ExitCode, 0) << Verified.Err;
  EXPECT_EQ(NoteList(ToElf(Bytes)),
            (std::vector<std::string>{"OfflineDump Unknown", "OfflineDump Unknown",
                                      "OfflineDump Unknown"}));
}

}  // namespace
