// crashes and pstore on the command line, and crashes run as the tool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/rawdump/cli/parsed_command.h"
#include "tests/rawdump/test_support.h"
#include "tools/rawdump/fleet/crash_record.h"

namespace {

TEST(FleetCommandLineTest, CrashesTakesFoldersAndPstoreItsPlaces) {
  const auto Crashes = ParsedAs<CrashesOptions>({"crashes", "/srv/crash", "/var/crash", "--json"});
  EXPECT_EQ(Crashes.Folders, (std::vector<std::string>{"/srv/crash", "/var/crash"}));
  EXPECT_TRUE(Crashes.Json);
  EXPECT_EQ(std::get<int>(Parse({"crashes"})), 2);
  EXPECT_EQ(std::get<int>(Parse({"crashes", ""})), 2);

  const auto Defaults = ParsedAs<PstoreOptions>({"pstore"});
  EXPECT_EQ(Defaults.CrashFolder, "/var/crash");
  EXPECT_EQ(Defaults.PstoreFolder, "/var/lib/systemd/pstore");
  EXPECT_EQ(Defaults.EfivarsFolder, "/sys/firmware/efi/efivars");
  EXPECT_EQ(Defaults.Host.Tag, "");
  EXPECT_EQ(Defaults.PstoreState, "/var/lib/offline-dump/pstore-handled");
  const auto Given =
      ParsedAs<PstoreOptions>({"pstore", "--crash-dir", "/srv/c", "--pstore-dir", "/p",
                               "--efivars-dir", "/e", "--host-tag", "web1", "--state", "/s"});
  EXPECT_EQ(Given.CrashFolder, "/srv/c");
  EXPECT_EQ(Given.PstoreFolder, "/p");
  EXPECT_EQ(Given.EfivarsFolder, "/e");
  EXPECT_EQ(Given.Host.Tag, "web1");
  EXPECT_EQ(Given.PstoreState, "/s");
  EXPECT_EQ(ParsedAs<CollectOptions>({"collect", "--host-tag", "web1"}).Host.Tag, "web1");
}

// A collector runs it on its tree: no EFI, no dump partition needed.
TEST(FleetCommandLineTest, CrashesRunsAsTheTool) {
  TempDir Tree;
  std::filesystem::create_directories(Tree / "web1-202612010800");
  CrashRecord Record{.Host = {"web1", ""}, .Release = "6.1.0-59-amd64"};
  Record.Signature = "4bb8f1d4a7562860";
  Record.SavedAt = "2026-12-01T08:00:00Z";
  WriteCrashRecord(Tree / "web1-202612010800", Record);
  const ProgramResult Listed = RunProgram(fmt::format("{} crashes '{}'", RAWDUMP_PATH, Tree / ""));
  EXPECT_EQ(Listed.ExitCode, 0) << Listed.Output;
  EXPECT_NE(Listed.Output.find("4bb8f1d4a7562860  1 crash on 1 host"), std::string::npos)
      << Listed.Output;
  const ProgramResult Missing =
      RunProgram(fmt::format("{} crashes '{}'", RAWDUMP_PATH, Tree / "missing"));
  EXPECT_EQ(Missing.ExitCode, 1);
  EXPECT_NE(Missing.Output.find("No such file or directory: passed over"), std::string::npos)
      << Missing.Output;
}

}  // namespace
