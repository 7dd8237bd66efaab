// The command line: what each command takes, numbers in hex or decimal, and usage errors.
#include "tools/rawdump/cli/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rawdump/cli/parsed_command.h"
#include "tools/rawdump/common/parse_number.h"

namespace {

TEST(CommandLineTest, ReadTakesHexOrDecimal) {
  const auto Read = ParsedAs<ReadOptions>({"read", "d.img", "0x1000", "010"});
  EXPECT_EQ(ParsedInput({"read", "d.img", "0x1000", "010"}).Path, "d.img");
  EXPECT_EQ(Read.Address, 0x1000u);
  EXPECT_EQ(Read.Length, 10u);  // decimal, never octal
  EXPECT_EQ(ParsedAs<ReadOptions>({"read", "d.img", "4096"}).Length, 256u);
}

TEST(CommandLineTest, PartitionGoesBeforeOrAfterTheCommand) {
  for (const auto &Arguments :
       {std::vector<const char *>{"--partition", "3", "info", "--json", "d.img"},
        std::vector<const char *>{"info", "d.img", "--partition", "3", "--json"}}) {
    EXPECT_EQ(ParsedInput(Arguments).Partition, 3u);
    EXPECT_TRUE(ParsedAs<InfoOptions>(Arguments).Json);
  }
  EXPECT_FALSE(ParsedInput({"verify", "d.img"}).Partition);
}

TEST(CommandLineTest, InfoSearchesTheDumpOnlyWhenAsked) {
  EXPECT_FALSE(ParsedAs<InfoOptions>({"info", "d.img"}).SearchDump);
  EXPECT_TRUE(ParsedAs<InfoOptions>({"info", "--search-dump", "d.img"}).SearchDump);
}

TEST(CommandLineTest, ExtractTakesEachKindAndRepeats) {
  const auto Extract = ParsedAs<ExtractOptions>({"extract", "d.img", "--section", "1", "a.bin",
                                                 "--range", "0x10", "4096", "r.bin", "--section",
                                                 "0x2", "b.bin", "--context", "c.bin"});
  EXPECT_EQ(Extract.ContextPath, "c.bin");
  ASSERT_EQ(Extract.Sections.size(), 2u);
  EXPECT_EQ(Extract.Sections[0].Index, 1u);
  EXPECT_EQ(Extract.Sections[0].Path, "a.bin");
  EXPECT_EQ(Extract.Sections[1].Index, 2u);
  ASSERT_EQ(Extract.Ranges.size(), 1u);
  EXPECT_EQ(Extract.Ranges[0].Address, 0x10u);
  EXPECT_EQ(Extract.Ranges[0].Length, 4096u);
  EXPECT_EQ(Extract.Ranges[0].Path, "r.bin");
}

TEST(CommandLineTest, ToElfAndClear) {
  EXPECT_EQ(ParsedAs<ToElfOptions>({"to-elf", "d.img", "core"}).CorePath, "core");
  const auto Clear = ParsedAs<ClearOptions>({"clear", "--yes", "d.img"});
  EXPECT_TRUE(Clear.Yes);
  EXPECT_FALSE(Clear.Wipe);
}

struct Printed {
  std::variant<ToolCommand, int> Parsed;
  std::string Text;  // stdout and stderr
};

// Both captures start before the parse and end after it. gtest allows one capture per stream at a
// time, so each must be closed before the next call opens its own.
Printed ParsePrinting(const std::vector<const char *> &Arguments) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto Parsed = Parse(Arguments);
  return {Parsed, testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr()};
}

// Each line breaks one rule: a missing operand, a bad number, two options that exclude each other
// (--offset with --partition), or an unknown name. The section index 4294967296 is 2^32, one more
// than 32 bits hold, and must be refused rather than wrap to section 0.
TEST(CommandLineTest, UsageErrorsEndWithCodeTwo) {
  const std::vector<std::vector<const char *>> Errors = {
      {},
      {"info"},
      {"read", "d.img", "0xZZ"},
      {"read", "d.img", "1", "-1"},
      {"extract", "d.img"},
      {"extract", "d.img", "--section", "4294967296", "a.bin"},
      {"extract", "d.img", "--range", "1", "2"},
      {"--partition", "0", "info", "d.img"},
      {"info", "d.img", "--partition", "0"},
      {"info", "d.img", "--offset", "12k"},
      {"info", "d.img", "--offset", "4096", "--partition", "2"},
      {"to-elf", "d.img"},
      {"save", "d.img"},
      {"info", "d.img", "--no-such-option"},
      {"frobnicate", "d.img"},
      // An empty name is no file: save would fill a hidden temporary first.
      {"save", "d.img", ""},
      {"save", "", "out.img"},
      {"to-elf", "d.img", ""},
      {"extract", "d.img", "--context", ""},
      {"extract", "d.img", "--section", "1", ""},
      {"extract", "d.img", "--range", "0", "1", ""},
      {"info", ""},
      {"check", ""},
  };
  for (const auto &Arguments : Errors) {
    const Printed Result = ParsePrinting(Arguments);
    // An ASSERT, since std::get<int> on a Config would throw and hide which case failed.
    ASSERT_TRUE(std::holds_alternative<int>(Result.Parsed)) << Arguments.size();
    EXPECT_EQ(std::get<int>(Result.Parsed), 2) << Result.Text;
    EXPECT_FALSE(Result.Text.empty());
  }
}

TEST(CommandLineTest, UsageMessagesSayWhatIsWrong) {
  EXPECT_NE(ParsePrinting({"--partition", "0", "info", "d.img"})
                .Text.find("--partition: GPT partitions are numbered from 1\n"),
            std::string::npos);
  EXPECT_NE(ParsePrinting({"extract", "d.img"})
                .Text.find("extract: say what to copy: --context FILE, --section N FILE or "
                           "--range ADDR LEN FILE\n"),
            std::string::npos);
}

// Asking for help is no error: the parser still returns an int, but it is 0 where a usage error
// gives 2.
TEST(CommandLineTest, EveryCommandsHelpShowsWhereTheImageIsRead) {
  for (const char *Command : {"info", "verify", "extract", "read", "to-elf", "save", "clear"}) {
    const Printed Help = ParsePrinting({Command, "--help"});
    EXPECT_EQ(std::get<int>(Help.Parsed), 0);
    EXPECT_NE(Help.Text.find("--partition N"), std::string::npos) << Command << Help.Text;
    EXPECT_NE(Help.Text.find("--offset BYTES"), std::string::npos) << Command << Help.Text;
  }
}

TEST(CommandLineTest, VersionEndsWithCodeZero) {
  const Printed Version = ParsePrinting({"--version"});
  EXPECT_EQ(std::get<int>(Version.Parsed), 0);
  EXPECT_TRUE(Version.Text.starts_with("rawdump ")) << Version.Text;
}

TEST(CommandLineTest, SaveVerifyJsonAndOffset) {
  const auto Save = ParsedAs<SaveOptions>({"save", "/dev/sdb", "-", "--force"});
  EXPECT_EQ(ParsedInput({"save", "/dev/sdb", "-", "--force"}).Path, "/dev/sdb");
  EXPECT_EQ(Save.SavePath, "-");
  EXPECT_TRUE(Save.Force);
  const std::vector<const char *> Verify{"verify", "--json", "d.img", "--offset", "0x100000"};
  EXPECT_TRUE(ParsedAs<VerifyOptions>(Verify).Json);
  EXPECT_EQ(ParsedInput(Verify).Offset, 0x100000u);
  EXPECT_FALSE(ParsedInput(Verify).Partition);
  EXPECT_EQ(ParsedInput({"--offset", "512", "info", "d.img"}).Offset, 512u);
}

// 18446744073709551615 is 2^64 - 1, the largest value accepted; one more is refused instead of
// wrapping to 0. A prefix without digits, an empty text, a trailing letter and a sign are refused
// too, so no number is read in part.
TEST(CommandLineTest, NumbersMustFitAndBeWhole) {
  EXPECT_EQ(ParseNumber("0xFFFFFFFFFFFFFFFF"), UINT64_MAX);
  EXPECT_EQ(ParseNumber("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseNumber("18446744073709551616"));
  EXPECT_FALSE(ParseNumber("0x"));
  EXPECT_FALSE(ParseNumber(""));
  EXPECT_FALSE(ParseNumber("12k"));
  EXPECT_FALSE(ParseNumber("+5"));
}

}  // namespace

TEST(CommandLineTest, MachineCommands) {
  const auto Arm = ParsedAs<ArmOptions>(
      {"arm", "--capability", "ff", "--os-data", "0x1122334455667788", "--records", "3"});
  EXPECT_EQ(Arm.Capability, 0xFFu);
  EXPECT_EQ(Arm.OsData, 0x1122334455667788u);
  EXPECT_EQ(Arm.Records, 3u);
  const auto Defaults = ParsedAs<ArmOptions>({"arm"});
  EXPECT_EQ(Defaults.Capability, 1u);
  EXPECT_FALSE(Defaults.OsData);   // the running kernel's VMCOREINFO, else 0
  EXPECT_FALSE(Defaults.Records);  // one per online CPU
  EXPECT_FALSE(ParsedAs<StatusOptions>({"status"}).All);
  EXPECT_TRUE(ParsedAs<StatusOptions>({"status", "--all"}).All);
  EXPECT_NO_THROW(ParsedAs<DisarmOptions>({"disarm"}));
  EXPECT_NO_THROW(ParsedAs<KeepVmcoreinfoOptions>({"keep-vmcoreinfo"}));
  EXPECT_EQ(ParsedAs<CheckOptions>({"check"}).Disk, "");
  EXPECT_TRUE(ParsedAs<CheckOptions>({"check", "--json"}).Json);
  EXPECT_EQ(ParsedAs<CheckOptions>({"check", "/dev/sdb"}).Disk, "/dev/sdb");
  for (const auto &Wrong : {std::vector<const char *>{"arm", "--capability", "100"},
                            std::vector<const char *>{"arm", "--os-data", "0x1g"},
                            std::vector<const char *>{"arm", "--records", "65537"}}) {
    EXPECT_TRUE(std::holds_alternative<int>(Parse(Wrong))) << Wrong[1] << " " << Wrong[2];
  }
}

TEST(CommandLineTest, OsDataAsTheKernelPrintsIt) {
  struct Case {
    const char *Text;
    std::optional<uint64_t> OsData;  // empty: a usage error
  };
  for (const Case &Case :
       {Case{"0x000000001f5b0c00 1024", 0x1f5b0c00}, Case{"0x000000001f5b0c00 1024\n", 0x1f5b0c00},
        Case{"1f5b0c00", 0x1f5b0c00}, Case{"0x1f5b0c00", 0x1f5b0c00},
        Case{"0x0x1f5b0c00", std::nullopt}, Case{"0x1f5b0c00 1024 more", std::nullopt},
        Case{"0x1f5b0c00 0x1024", std::nullopt}}) {
    const auto Parsed = Parse({"arm", "--os-data", Case.Text});
    if (!Case.OsData) {
      EXPECT_EQ(std::get<int>(Parsed), 2) << Case.Text;
      continue;
    }
    EXPECT_EQ(ParsedAs<ArmOptions>(Parsed).OsData, Case.OsData) << Case.Text;
  }
}

TEST(CommandLineTest, Collect) {
  const auto Defaults = ParsedAs<CollectOptions>({"collect"});
  EXPECT_EQ(Defaults.Device.Path, "");  // every disk
  EXPECT_EQ(Defaults.CrashFolder, "/var/crash");
  EXPECT_FALSE(Defaults.KeepRaw);
  EXPECT_EQ(Defaults.MakedumpfileOptions, "-c -d 31");
  EXPECT_EQ(Defaults.MakedumpfileTimeBound, std::chrono::hours(6));
  const auto Given = ParsedAs<CollectOptions>({"collect", "/dev/vdb", "--crash-dir", "/srv/crash",
                                               "--keep-raw", "--makedumpfile-options", "-l -d 17",
                                               "--makedumpfile-timeout", "0"});
  EXPECT_EQ(Given.Device.Path, "/dev/vdb");
  EXPECT_EQ(Given.CrashFolder, "/srv/crash");
  EXPECT_TRUE(Given.KeepRaw);
  EXPECT_EQ(Given.MakedumpfileOptions, "-l -d 17");
  EXPECT_FALSE(Given.MakedumpfileTimeBound);
  EXPECT_EQ(ParsedAs<CollectOptions>({"collect", "disk.img", "--partition", "3"}).Device.Partition,
            3u);
  EXPECT_EQ(std::get<int>(Parse({"collect", "--partition", "3"})), 2);
}

TEST(CommandLineTest, CollectToACollector) {
  const auto Defaults =
      ParsedAs<CollectOptions>({"collect", "--ssh", "dumps@collector:/var/crash"});
  EXPECT_EQ(Defaults.Collector.Target, "dumps@collector:/var/crash");
  EXPECT_EQ(Defaults.Collector.Key, "");
  EXPECT_FALSE(Defaults.Collector.Port);
  EXPECT_EQ(Defaults.Collector.Keep, 0u);
  EXPECT_EQ(Defaults.Collector.Tries, 3u);
  EXPECT_TRUE(Defaults.Collector.LocalFallback);
  const auto Given = ParsedAs<CollectOptions>(
      {"collect", "--ssh", "dumps@collector:/var/crash", "--ssh-key",
       "/etc/offline-dump/id_ed25519", "--ssh-known-hosts", "/etc/offline-dump/known_hosts",
       "--ssh-port", "2222", "--ssh-keep", "5", "--ssh-tries", "2", "--ssh-fallback", "none"});
  EXPECT_EQ(Given.Collector.Key, "/etc/offline-dump/id_ed25519");
  EXPECT_EQ(Given.Collector.KnownHosts, "/etc/offline-dump/known_hosts");
  EXPECT_EQ(Given.Collector.Port, 2222);
  EXPECT_EQ(Given.Collector.Keep, 5u);
  EXPECT_EQ(Given.Collector.Tries, 2u);
  EXPECT_FALSE(Given.Collector.LocalFallback);
  // What would reach ssh as an option, or makes no sense without a collector, is a usage error.
  for (const std::vector<const char *> &Refused : std::vector<std::vector<const char *>>{
           {"collect", "--ssh", "-oProxyCommand=touch${IFS}x:/p"},
           {"collect", "--ssh", "dumps@-oProxyCommand=x:/p"},
           {"collect", "--ssh", "dumps@collector"},
           {"collect", "--ssh", "h:/p", "--ssh-key", "-oProxyCommand=x"},
           {"collect", "--ssh", "h:/p", "--ssh-known-hosts", "/a b"},
           {"collect", "--ssh", "h:/p", "--ssh-port", "0"},
           {"collect", "--ssh", "h:/p", "--ssh-fallback", "elsewhere"},
           {"collect", "--ssh-keep", "3"},
       }) {
    EXPECT_EQ(std::get<int>(Parse(Refused)), 2) << Refused[2];
  }
}

TEST(CheckFromDumpTest, TheCommandLineTakesAnImageAndAMargin) {
  const std::vector<const char *> Given{"check", "--from-dump", "test.img", "--margin", "4"};
  EXPECT_EQ(ParsedInput(Given).Path, "test.img");
  EXPECT_EQ(ParsedAs<CheckFromDumpOptions>(Given).MemmapMargin, 4u << 20);
  EXPECT_EQ(ParsedAs<CheckFromDumpOptions>({"check", "--from-dump", "test.img"}).MemmapMargin,
            8u << 20);
  EXPECT_EQ(ParsedAs<CheckOptions>({"check", "/dev/sda"}).Disk, "/dev/sda");
  // A disk and a dump at once, or a margin with no dump, is a usage error.
  EXPECT_EQ(std::get<int>(Parse({"check", "/dev/sda", "--from-dump", "test.img"})), 2);
  EXPECT_EQ(std::get<int>(Parse({"check", "--margin", "4"})), 2);
}
