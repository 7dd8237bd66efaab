// check --from-dump: the memmap= reservations proposed from a dump boot's
// memory map, what each covers and costs, and the command around them.
#include "tools/rawdump/commands/memmap_proposal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tests/support/trailer_builder.h"

namespace {

DumpBootDescriptor D(uint32_t Type, uint64_t Base, uint64_t Pages) {
  return {Type, Base, Pages, 0xF};
}

// OVMF's map at the dump with 512 MiB, its runs of boot-services code and
// data near the top taken together.
const std::vector<DumpBootDescriptor> OvmfMap = {
    D(7, 0x0, 0x87),           D(4, 0x87000, 1),         D(7, 0x88000, 0x18),
    D(7, 0x100000, 0x706),     D(10, 0x806000, 2),       D(7, 0x808000, 8),
    D(10, 0x810000, 0xF0),     D(4, 0x900000, 0xC00),    D(7, 0x1500000, 0x1A66D),
    D(4, 0x1BB6D000, 0x20),    D(7, 0x1BB8D000, 0x232B), D(3, 0x1DEB8000, 0xBD2),
    D(6, 0x1EA8A000, 0x102),   D(4, 0x1EB8C000, 0x960),  D(6, 0x1F4EC000, 0x100),
    D(5, 0x1F5EC000, 0x100),   D(0, 0x1F6EC000, 0x80),   D(9, 0x1F76C000, 0x12),
    D(10, 0x1F77E000, 0x80),   D(4, 0x1F7FE000, 0x602),  D(7, 0x1FE00000, 0x71),
    D(3, 0x1FE71000, 0x7B),    D(6, 0x1FEEC000, 0x84),   D(10, 0x1FF70000, 0x90),
    D(0, 0xB0000000, 0x10000), D(11, 0xFFC00000, 0x400),
};

TEST(MemmapProposalTest, OvmfsMapGivesItsThreePlacesWithTheirCost) {
  const MemmapProposal Proposal = ProposeMemmapReservations(OvmfMap, 8 << 20);
  ASSERT_EQ(Proposal.Reservations.size(), 3u);
  const struct {
    const char *Parameter;
    uint64_t FirmwareBytes, Cost;
  } Expected[] = {
      // Rounded out to 2 MiB and 2 MiB more on either side; the first MiB's
      // boot-services page is left out, and the ACPI NVS taken in costs nothing.
      {"memmap=18M$0x600000", 0xC00000, 0x110E000},
      {"memmap=6M$0x1b800000", 0x20000, 0x600000},
      // 8 MiB below the top run, none above the end of memory; runtime, ACPI
      // and reserved memory inside cost nothing.
      {"memmap=42M$0x1d600000", 0x1BAF000, 0x24D8000},
  };
  for (size_t Index = 0; Index < 3; ++Index) {
    SCOPED_TRACE(Index);
    const MemmapReservation &Reservation = Proposal.Reservations[Index];
    EXPECT_EQ(MemmapParameter(Reservation), Expected[Index].Parameter);
    EXPECT_EQ(Reservation.FirmwareBytes, Expected[Index].FirmwareBytes);
    EXPECT_EQ(Reservation.Cost, Expected[Index].Cost);
  }
  EXPECT_EQ(Proposal.Cost, 0x110E000u + 0x600000 + 0x24D8000);
  // Conventional, loader and boot-services memory.
  EXPECT_EQ(Proposal.Ram, 0x1F986000u);
}

struct ProposalCase {
  const char *Name;
  std::vector<DumpBootDescriptor> Map;
  uint64_t MarginMib;
  std::string Parameters;
};

void PrintTo(const ProposalCase &Case, std::ostream *Out) { *Out << Case.Name; }

class MemmapProposalCaseTest : public ::testing::TestWithParam<ProposalCase> {};

TEST_P(MemmapProposalCaseTest, ReservesWhatTheCaseSays) {
  const MemmapProposal Proposal =
      ProposeMemmapReservations(GetParam().Map, GetParam().MarginMib << 20);
  std::vector<std::string> Parameters;
  for (const MemmapReservation &Reservation : Proposal.Reservations) {
    Parameters.push_back(MemmapParameter(Reservation));
  }
  EXPECT_EQ(fmt::format("{}", fmt::join(Parameters, " ")), GetParam().Parameters);
}

const ProposalCase ProposalCases[] = {
    {.Name = "GuardsJoinNearRuns",
     .Map = {D(4, 0x1000000, 1), D(4, 0x1600000, 1)},
     .MarginMib = 0,
     .Parameters = "memmap=10M$0xe00000"},
    {.Name = "MarginBelowTheHighestOnly",
     .Map = {D(4, 0x1000000, 1), D(4, 0x2000000, 1)},
     .MarginMib = 8,
     .Parameters = "memmap=6M$0xe00000 memmap=10M$0x1800000"},
    {.Name = "MarginReachesTheOneBelow",
     .Map = {D(4, 0x1000000, 1), D(4, 0x2000000, 1)},
     .MarginMib = 16,
     .Parameters = "memmap=20M$0xe00000"},
    {.Name = "NoMarginLeavesTheGuard",
     .Map = {D(4, 0x1000000, 1), D(4, 0x10000000, 1)},
     .MarginMib = 0,
     .Parameters = "memmap=6M$0xe00000 memmap=4M$0xfe00000"},
    {.Name = "MarginStopsAtTheFirstMib",
     .Map = {D(4, 0x100000, 1)},
     .MarginMib = 8,
     .Parameters = "memmap=1M$0x100000"},
    {.Name = "GuardStopsAtTheFirstMib",
     .Map = {D(4, 0x100000, 1), D(4, 0x10000000, 1)},
     .MarginMib = 0,
     .Parameters = "memmap=3M$0x100000 memmap=4M$0xfe00000"},
    {.Name = "LoaderDataCounts",
     .Map = {D(7, 0x100000, 0x2F00), D(2, 0x3000000, 0x10)},
     .MarginMib = 8,
     .Parameters = "memmap=10M$0x2800000"},
    // Linux keeps the first MiB, and never allocates runtime or ACPI memory.
    {.Name = "NothingLinuxAllocates",
     .Map = {D(4, 0x87000, 1), D(7, 0x100000, 0x100), D(6, 0x200000, 0x10), D(9, 0x300000, 4)},
     .MarginMib = 8,
     .Parameters = ""},
    {.Name = "OverlappingDescriptorsKeepTheFirst",
     .Map = {D(7, 0x1000000, 0x400), D(4, 0x1000000, 1)},
     .MarginMib = 0,
     .Parameters = ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, MemmapProposalCaseTest, ::testing::ValuesIn(ProposalCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The image of the info tests' layout, with boot-services data at 1 MiB and
// loader code at 2.5 MiB.
std::vector<uint8_t> TestDump() {
  return WithTrailer(ImageBuilder().Range(0x100000, 512).Range(0x600000, 1).Build(),
                     {{7, 0x0, 0x100},
                      {4, 0x100000, 256},
                      {7, 0x200000, 128},
                      {1, 0x280000, 128},
                      {7, 0x600000, 1}});
}

TEST(CheckFromDumpTest, PrintsTheParametersAloneAndSaysWhatTheyCost) {
  auto Bytes = TestDump();
  // A machine of 3 MiB gives much of it.
  CheckFromDumpOptions Check;
  Check.MemmapMostPercent = 70;
  const ToolResult Result = RunTool(Bytes, Check);
  EXPECT_EQ(Result.ExitCode, 0);
  // One run of 1.5 MiB, widened to the first MiB and by 2 MiB past its end.
  EXPECT_EQ(Result.Out, "memmap=5M$0x100000\n");
  EXPECT_EQ(Result.Err,
            "rawdump: 'dump.img': memmap=5M$0x100000: 0x100000 to 0x5fffff, 1.5 MiB of the "
            "firmware's loader and boot-services memory; costs 2.0 MiB\n"
            "rawdump: 'dump.img': each run of it rounded out to 2 MiB and widened by 2 MiB on "
            "either side, the highest by 8.0 MiB below, for what the firmware took and freed "
            "before the dump\n"
            "rawdump: 'dump.img': together they cost 2.0 MiB of the 3.0 MiB Linux could use "
            "(66.6%), for as long as it runs; grub.cfg needs each $ written \\$, /etc/default/grub "
            "\\\\\\$\n");
}

TEST(CheckFromDumpTest, AnImageWithoutATrailerHasNothingToPropose) {
  auto Bytes = ImageBuilder().Range(0x100000, 1).Build();
  ToolResult Result = RunTool(Bytes, CheckFromDumpOptions{});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Out, "");
  EXPECT_EQ(Result.Err,
            ErrorLine("no trailer at offset 0x1078: the input ends with the image: without the "
                      "dump boot's memory map there is nothing to propose; take a test dump with "
                      "a driver that writes it"));

  Bytes.assign(0x10000, 0);
  Result = RunTool(Bytes, CheckFromDumpOptions{});
  EXPECT_EQ(Result.ExitCode, 3);
  EXPECT_EQ(Result.Out, "");
}

// A map whose firmware held most of memory (99.8% was proposed once) gives
// reservations no machine can run with: refused, with the bound and why.
TEST(CheckFromDumpTest, AProposalAboveTheBoundIsRefused) {
  // 512 MiB, of which the firmware held all but the first 2 MiB.
  auto Bytes = WithTrailer(ImageBuilder().Range(0x100000, 1).Build(),
                           {{7, 0x0, 0x200}, {4, 0x200000, 0x1FE00}});
  const struct {
    uint32_t MostPercent;
    int ExitCode;
    std::string Out;
  } Cases[] = {{.MostPercent = 25, .ExitCode = 1, .Out = ""},
               {.MostPercent = 100, .ExitCode = 0, .Out = "memmap=511M$0x100000\n"}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.MostPercent);
    CheckFromDumpOptions Check;
    Check.MemmapMostPercent = Case.MostPercent;
    const ToolResult Result = RunTool(Bytes, Check);
    EXPECT_EQ(Result.ExitCode, Case.ExitCode) << Result.Err;
    EXPECT_EQ(Result.Out, Case.Out);
    if (Case.ExitCode != 0) {
      EXPECT_NE(Result.Err.find("together they would cost 511.0 MiB of the 512.0 MiB Linux could "
                                "use (99.8%), more than the bound of 25% of this machine's memory "
                                "(--reserve-at-most PERCENT): "),
                std::string::npos)
          << Result.Err;
      EXPECT_NE(Result.Err.find(": nothing proposed\n"), std::string::npos) << Result.Err;
    }
  }
}

}  // namespace
