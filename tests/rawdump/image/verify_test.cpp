// verify: every rule of the layout, one small fixture each, with the exact
// message; and the image shapes that are valid.
#include <gtest/gtest.h>

#include <functional>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/image/dump_image.h"

namespace {

// Sections 0 and 1 are ranges (records at 0x38 and 0x78), 2 the context
// (record at 0xb8); data from 0xf8, DumpSize 0x3a98.
std::vector<uint8_t> Base() {
  // Pages are 4096 bytes and context records 1232, so the data of the three sections starts at
  // 0xf8, 0x20f8 and 0x30f8 and ends at 0x30f8 + 2 x 1232 = 0x3a98. The expected messages carry
  // these numbers, so a change here changes them too.
  return ImageBuilder()
      .OsData(0x1122334455667788)
      .Range(0x100000, 2)
      .Range(0x200000, 1)
      .Context(2)
      .Build();
}

// Returns a maker and not an image, so each call damages a fresh Base. Break is captured by copy:
// the reference may be bound to a temporary that is gone by the time the test runs.
std::function<std::vector<uint8_t>()> Broken(
    const std::function<void(std::vector<uint8_t> &)> &Break) {
  return [Break] {
    auto Image = Base();
    Break(Image);
    return Image;
  };
}

// T sets how many bytes are overwritten and has to match the width of the field:
// Poked<uint32_t>(8, 0x2000) replaces Version and leaves Flags at 12 alone. Callers spell it out,
// as a plain literal would often deduce int.
template <typename T>
std::function<std::vector<uint8_t>()> Poked(uint64_t Offset, T Value) {
  return Broken([=](std::vector<uint8_t> &Image) { Poke<T>(Image, Offset, Value); });
}

struct BrokenRule {
  const char *Name;
  std::function<std::vector<uint8_t>()> Make;
  std::string Message;
  int ExitCode = 1;
};
constexpr int NoDumpExit = 3;  // the partition holds no complete dump

// Makes GoogleTest show the rule's name for a failing case instead of raw bytes.
void PrintTo(const BrokenRule &Rule, std::ostream *Out) { *Out << Rule.Name; }

class VerifyBrokenRuleTest : public ::testing::TestWithParam<BrokenRule> {};

TEST_P(VerifyBrokenRuleTest, NamesTheRuleAndItsOffset) {
  auto Image = GetParam().Make();
  const ToolResult Result = RunTool(Image, VerifyOptions{});
  EXPECT_EQ(Result.ExitCode, GetParam().ExitCode);
  EXPECT_EQ(Result.Out, "");
  EXPECT_EQ(Result.Err, ErrorLine(GetParam().Message));
}

// Within a 64-byte record the cases below change Flags at 0, Version at 4, Type at 8, Offset at
// 12, Size at 20, Base at 28 in a range or ContextCount at 30 in a context, and Name from 44 to
// 63.
constexpr uint64_t S0 = SectionRecordOffset(0), S1 = SectionRecordOffset(1),
                   S2 = SectionRecordOffset(2);

const BrokenRule BrokenRules[] = {
    {"EmptyInput", [] { return std::vector<uint8_t>(); }, NoCompleteDumpMessage, NoDumpExit},
    {"AllZeroHeader", [] { return std::vector<uint8_t>(4096); }, NoCompleteDumpMessage, NoDumpExit},
    {"ForeignHeader", Poked<uint64_t>(0, 0x5452415020494645), NoCompleteDumpMessage, NoDumpExit},
    {"HeaderCutShort", Broken([](auto &Image) { Image.resize(40); }),
     "header at offset 0x0: cut short: the input holds 40 of its 56 bytes"},
    {"Version", Poked<uint32_t>(8, 0x2000),
     "header at offset 0x8: Version is 0x2000, expected 0x1000"},
    {"Flags", Poked<uint32_t>(12, 3), "header at offset 0xc: Flags is 0x3, expected 0x1"},
    {"Reserved1", Poked<uint64_t>(24, 1), "header at offset 0x18: Reserved1 is 0x1, expected 0x0"},
    {"Mode", Poked<uint32_t>(32, 2), "header at offset 0x20: Mode is 0x2, expected 0x1"},
    {"Reserved2", Poked<uint64_t>(44, 0xff),
     "header at offset 0x2c: Reserved2 is 0xff, expected 0x0"},
    {"ImageCutShort", Broken([](auto &Image) { Image.resize(0x3000); }),
     "header at offset 0x24: DumpSize 0x3a98 is more than the partition's 0x3000 bytes: the image "
     "was cut short or does not fit"},
    {"SectionCountAllOnes", Poked<uint32_t>(52, 0xFFFFFFFF),
     "header at offset 0x34: SectionCount 4294967295 puts the section table's end at "
     "0x3ffffffff8, past DumpSize 0x3a98"},
    {"DumpSizeInsideTheTable", Poked<uint64_t>(36, 100),
     "header at offset 0x34: SectionCount 3 puts the section table's end at 0xf8, past DumpSize "
     "0x64"},
    {"DumpSizeBeyondTheLastSection", Broken([](auto &Image) {
       Image.resize(Image.size() + 4096);
       Poke<uint64_t>(Image, 36, Image.size());
     }),
     "header at offset 0x24: DumpSize 0x4a98 is not where the last section's data ends (0x3a98)"},
    {"DumpSizeOfAnEmptyTable",
     [] {
       auto Image = ImageBuilder().Build();
       Image.resize(64);
       Poke<uint64_t>(Image, 36, 64);
       return Image;
     },
     "header at offset 0x24: DumpSize 0x40 is not where the section table ends (0x38)"},
    {"SectionFlags", Poked<uint32_t>(S1, 0),
     "section 1 at offset 0x78: Flags is 0x0, expected 0x1"},
    {"SectionVersion", Poked<uint32_t>(S1 + 4, 0x1001),
     "section 1 at offset 0x78: Version is 0x1001, expected 0x1000"},
    {"SectionType", Poked<uint32_t>(S1 + 8, 3),
     "section 1 at offset 0x78: Type is 3, expected 1 (memory range) or 2 (processor context)"},
    {"FirstOffset", Poked<uint64_t>(S0 + 12, 0x100),
     "section 0 at offset 0x38: Offset is 0x100, expected 0xf8, where the section table ends"},
    {"OffsetChain", Poked<uint64_t>(S1 + 12, 0x20f9),
     "section 1 at offset 0x78: Offset is 0x20f9, expected 0x20f8, where the previous section's "
     "data ends"},
    {"SizeOverflowsTheOffset", Poked<uint64_t>(S1 + 20, 0xFFFFFFFFFFFFF000),
     "section 1 at offset 0x78: Size 0xfffffffffffff000 from Offset 0x20f8 runs past DumpSize "
     "0x3a98"},
    {"SizeNotWholePages", Poked<uint64_t>(S1 + 20, 0xfff),
     "section 1 at offset 0x78: Size 0xfff is not a whole number of 4096-byte pages"},
    {"BaseWrapsTheAddressSpace", Poked<uint64_t>(S0 + 28, 0xFFFFFFFFFFFFF000),
     "section 0 at offset 0x38: Base 0xfffffffffffff000 with Size 0x2000 runs past the top of the "
     "address space"},
    {"RangeReserved", Poked<uint8_t>(S1 + 43, 1),
     "section 1 at offset 0x78: bytes 36-43 must be zero in a memory-range record"},
    {"RangeName", Poked<uint8_t>(S1 + 46, 'X'),
     "section 1 at offset 0x78: Name is \"DDX\", expected \"DDR\" padded with NUL bytes"},
    {"RangeNameTail", Poked<uint8_t>(S1 + 63, 'x'),
     "section 1 at offset 0x78: Name is "
     "\"DDR\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00x\", "
     "expected \"DDR\" padded with NUL bytes"},
    {"ContextReserved", Poked<uint8_t>(S2 + 34, 1),
     "section 2 at offset 0xb8: bytes 34-43 must be zero in a processor-context record"},
    {"ContextName", Poked<uint8_t>(S2 + 44, 'G'),
     "section 2 at offset 0xb8: Name is \"GPU\", expected \"CPU\" padded with NUL bytes"},
    {"ContextCountAgainstSize", Poked<uint32_t>(S2 + 30, 3),
     "section 2 at offset 0xb8: Size 0x9a0 is not ContextCount 3 x 1232 = 0xe70"},
    {"ContextBeforeARange", [] { return ImageBuilder().Context(1).Range(0x1000, 1).Build(); },
     "section 0 at offset 0x38: a processor-context section must be the last of the 2"},
    {"RangeStartsInsideAnEarlierOne", Poked<uint64_t>(S1 + 28, 0x101000),
     "section 1 at offset 0x78: its range 0x101000 to 0x101fff overlaps section 0's 0x100000 to "
     "0x101fff at address 0x101000"},
    {"RangesOfOneBase", Poked<uint64_t>(S0 + 28, 0x200000),
     "section 1 at offset 0x78: its range 0x200000 to 0x200fff overlaps section 0's 0x200000 to "
     "0x201fff at address 0x200000"},
    {"EarlierRangeRunsIntoALaterOne", Poked<uint64_t>(S0 + 28, 0x1ff000),
     "section 1 at offset 0x78: its range 0x200000 to 0x200fff overlaps section 0's 0x1ff000 to "
     "0x200fff at address 0x200000"},
    {"TwoContexts", [] { return ImageBuilder().Range(0x1000, 1).Context(1).Context(1).Build(); },
     "section 1 at offset 0x78: a processor-context section must be the last of the 3"},
};

// The names become part of the test names, so two rules must not share one.
INSTANTIATE_TEST_SUITE_P(Rules, VerifyBrokenRuleTest, ::testing::ValuesIn(BrokenRules),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Summary is what follows "valid: " up to the newline. Its byte count covers memory ranges only,
// so an image with just a context shows 0x0 bytes.
struct ValidShape {
  const char *Name;
  std::function<std::vector<uint8_t>()> Make;
  std::string Summary;
};

void PrintTo(const ValidShape &Shape, std::ostream *Out) { *Out << Shape.Name; }

class VerifyValidTest : public ::testing::TestWithParam<ValidShape> {};

TEST_P(VerifyValidTest, SaysValid) {
  auto Image = GetParam().Make();
  const ToolResult Result = RunTool(Image, VerifyOptions{});
  EXPECT_EQ(Result.Err, "");
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Out, "valid: " + GetParam().Summary + "\n");
}

const ValidShape ValidShapes[] = {
    {"HeaderOnly", [] { return ImageBuilder().Build(); },
     "0 memory ranges (0x0 bytes), no processor context, DumpSize 0x38"},
    {"ContextOnly", [] { return ImageBuilder().Context(1).Build(); },
     "0 memory ranges (0x0 bytes), 1 context record, DumpSize 0x548"},
    {"ContextOfNoRecords", [] { return ImageBuilder().Range(0x1000, 1).Context(0).Build(); },
     "1 memory range (0x1000 bytes), 0 context records, DumpSize 0x10b8"},
    {"RangesOnly", [] { return ImageBuilder().Range(0x1000, 1).Range(0x100000, 3).Build(); },
     "2 memory ranges (0x4000 bytes), no processor context, DumpSize 0x40b8"},
    {"RangeOfNoPages", [] { return ImageBuilder().Range(0x1000, 0).Range(0x2000, 1).Build(); },
     "2 memory ranges (0x1000 bytes), no processor context, DumpSize 0x10b8"},
    {"EmptyRangeInsideAnother",
     [] { return ImageBuilder().Range(0x1000, 2).Range(0x2000, 0).Range(0x3000, 1).Build(); },
     "3 memory ranges (0x3000 bytes), no processor context, DumpSize 0x30f8"},
    {"RangeAtTheTopOfTheAddressSpace",
     [] { return ImageBuilder().Range(0xFFFFFFFFFFFFF000, 1).Build(); },
     "1 memory range (0x1000 bytes), no processor context, DumpSize 0x1078"},
    {"OnALargerPartition",
     [] {
       auto Image = Base();
       Image.resize(Image.size() + 100000, 0xAB);
       return Image;
     },
     "2 memory ranges (0x3000 bytes), 2 context records, DumpSize 0x3a98"},
};

INSTANTIATE_TEST_SUITE_P(Shapes, VerifyValidTest, ::testing::ValuesIn(ValidShapes),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(VerifyTest, ContextOnlyDataFollowsItsRecord) {
  auto Image = ImageBuilder().Context(1).Build();
  MemorySource Source(Image);
  const DumpImage Read = ReadDumpImage(ByteView(Source));
  ASSERT_TRUE(Read.Valid());
  ASSERT_TRUE(Read.Context);
  // The 56-byte header and one 64-byte record put the data at 120. The ASSERT before it keeps an
  // empty Context from being dereferenced.
  EXPECT_EQ(Read.Context->Offset, 120u);
}

}  // namespace
