// The command line: what each command takes, numbers in hex or decimal, and usage errors.
#include "tools/rawdump/cli/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/rawdump/common/parse_number.h"

namespace {

std::variant<Config, int> Parse(std::vector<const char *> Arguments) {
  Arguments.insert(Arguments.begin(), "rawdump");
  return ParseCommandLine(static_cast<int>(Arguments.size()), Arguments.data());
}

TEST(CommandLineTest, ReadTakesHexOrDecimal) {
  const auto Parsed = Parse({"read", "d.img", "0x1000", "010"});
  const Config &Read = std::get<Config>(Parsed);
  EXPECT_EQ(Read.Command, Command::Read);
  EXPECT_EQ(Read.ImagePath, "d.img");
  EXPECT_EQ(Read.Address, 0x1000u);
  EXPECT_EQ(Read.Length, 10u);  // decimal, never octal
  EXPECT_EQ(std::get<Config>(Parse({"read", "d.img", "4096"})).Length, 256u);
}

TEST(CommandLineTest, PartitionGoesBeforeOrAfterTheCommand) {
  for (const auto &Arguments :
       {std::vector<const char *>{"--partition", "3", "info", "--json", "d.img"},
        std::vector<const char *>{"info", "d.img", "--partition", "3", "--json"}}) {
    const Config Info = std::get<Config>(Parse(Arguments));
    EXPECT_EQ(Info.Command, Command::Info);
    EXPECT_EQ(Info.Partition, 3u);
    EXPECT_TRUE(Info.Json);
  }
  EXPECT_FALSE(std::get<Config>(Parse({"verify", "d.img"})).Partition);
}

TEST(CommandLineTest, InfoSearchesTheDumpOnlyWhenAsked) {
  EXPECT_FALSE(std::get<Config>(Parse({"info", "d.img"})).SearchDump);
  EXPECT_TRUE(std::get<Config>(Parse({"info", "--search-dump", "d.img"})).SearchDump);
}

TEST(CommandLineTest, ExtractTakesEachKindAndRepeats) {
  const Config Extract =
      std::get<Config>(Parse({"extract", "d.img", "--section", "1", "a.bin", "--range", "0x10",
                              "4096", "r.bin", "--section", "0x2", "b.bin", "--context", "c.bin"}));
  EXPECT_EQ(Extract.Command, Command::Extract);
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
  const Config ToElf = std::get<Config>(Parse({"to-elf", "d.img", "core"}));
  EXPECT_EQ(ToElf.Command, Command::ToElf);
  EXPECT_EQ(ToElf.CorePath, "core");
  const Config Clear = std::get<Config>(Parse({"clear", "--yes", "d.img"}));
  EXPECT_EQ(Clear.Command, Command::Clear);
  EXPECT_TRUE(Clear.Yes);
}

struct Printed {
  std::variant<Config, int> Parsed;
  std::string Text;  // stdout and stderr
};

Printed ParsePrinting(const std::vector<const char *> &Arguments) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto Parsed = Parse(Arguments);
  return {Parsed, testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr()};
}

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
  const Config Save = std::get<Config>(Parse({"save", "/dev/sdb", "-", "--force"}));
  EXPECT_EQ(Save.Command, Command::Save);
  EXPECT_EQ(Save.ImagePath, "/dev/sdb");
  EXPECT_EQ(Save.SavePath, "-");
  EXPECT_TRUE(Save.Force);
  const Config Verify =
      std::get<Config>(Parse({"verify", "--json", "d.img", "--offset", "0x100000"}));
  EXPECT_EQ(Verify.Command, Command::Verify);
  EXPECT_TRUE(Verify.Json);
  EXPECT_EQ(Verify.Offset, 0x100000u);
  EXPECT_FALSE(Verify.Partition);
  EXPECT_EQ(std::get<Config>(Parse({"--offset", "512", "info", "d.img"})).Offset, 512u);
}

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
  const Config Arm = std::get<Config>(
      Parse({"arm", "--capability", "ff", "--os-data", "0x1122334455667788", "--records", "3"}));
  EXPECT_EQ(Arm.Command, Command::Arm);
  EXPECT_EQ(Arm.ArmCapability, 0xFFu);
  EXPECT_EQ(Arm.ArmOsData, 0x1122334455667788u);
  EXPECT_EQ(Arm.ArmRecords, 3u);
  const Config Defaults = std::get<Config>(Parse({"arm"}));
  EXPECT_EQ(Defaults.ArmCapability, 1u);
  EXPECT_FALSE(Defaults.ArmOsData);   // the running kernel's VMCOREINFO, else 0
  EXPECT_FALSE(Defaults.ArmRecords);  // one per online CPU
  const Config Status = std::get<Config>(Parse({"status"}));
  EXPECT_EQ(Status.Command, Command::Status);
  EXPECT_FALSE(Status.All);
  EXPECT_TRUE(std::get<Config>(Parse({"status", "--all"})).All);
  EXPECT_EQ(std::get<Config>(Parse({"disarm"})).Command, Command::Disarm);
  EXPECT_EQ(std::get<Config>(Parse({"keep-vmcoreinfo"})).Command, Command::KeepVmcoreinfo);
  EXPECT_EQ(std::get<Config>(Parse({"check"})).ImagePath, "");
  EXPECT_TRUE(std::get<Config>(Parse({"check", "--json"})).Json);
  EXPECT_EQ(std::get<Config>(Parse({"check", "/dev/sdb"})).ImagePath, "/dev/sdb");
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
    EXPECT_EQ(std::get<Config>(Parsed).ArmOsData, Case.OsData) << Case.Text;
  }
}

TEST(CommandLineTest, Collect) {
  const Config Defaults = std::get<Config>(Parse({"collect"}));
  EXPECT_EQ(Defaults.Command, Command::Collect);
  EXPECT_EQ(Defaults.ImagePath, "");  // every disk
  EXPECT_EQ(Defaults.CrashFolder, "/var/crash");
  EXPECT_FALSE(Defaults.KeepRaw);
  EXPECT_EQ(Defaults.MakedumpfileOptions, "-c -d 31");
  const Config Given =
      std::get<Config>(Parse({"collect", "/dev/vdb", "--crash-dir", "/srv/crash", "--keep-raw",
                              "--makedumpfile-options", "-l -d 17"}));
  EXPECT_EQ(Given.ImagePath, "/dev/vdb");
  EXPECT_EQ(Given.CrashFolder, "/srv/crash");
  EXPECT_TRUE(Given.KeepRaw);
  EXPECT_EQ(Given.MakedumpfileOptions, "-l -d 17");
  EXPECT_EQ(std::get<Config>(Parse({"collect", "disk.img", "--partition", "3"})).Partition, 3u);
  EXPECT_EQ(std::get<int>(Parse({"collect", "--partition", "3"})), 2);
}
