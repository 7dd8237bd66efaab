// The crash folder is anyone's who can write to it: what collect reads there
// to find a dump saved already is read only from regular files of root's,
// never through a link, a FIFO or a device, and never past a bound.
#include "tools/rawdump/machine/crash_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/rawdump/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr char Identity[] = "0x2c3d0 3a1b5c7e\n";
constexpr uid_t SomeUser = 1000;

std::vector<uint8_t> Text(const std::string &Text) { return {Text.begin(), Text.end()}; }

// Each folder holds what is not an identity of collect's: each is passed
// over, and named, and the folder that holds it is not taken for the dump's.
TEST(CrashFolderTest, WhatIsNotAnIdentityFileOfRootsIsPassedOverAndNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  TempDir Crash;
  struct Case {
    std::string Name;
    std::function<void(const fs::path &Folder)> Make;
    std::string Why;
  };
  const std::vector<Case> Cases = {
      {.Name = "Fifo",
       .Make =
           [](const fs::path &Folder) {
             ASSERT_EQ(::mkfifo((Folder / "rawdump-identity").c_str(), 0600), 0);
           },
       .Why = "rawdump-identity' is not a regular file"},
      {.Name = "LinkToDevZero",
       .Make =
           [](const fs::path &Folder) {
             fs::create_symlink("/dev/zero", Folder / "rawdump-identity");
           },
       .Why = "rawdump-identity' is a link, not a regular file"},
      {.Name = "LinkToAnIdentity",
       .Make =
           [&](const fs::path &Folder) {
             WriteFile(Crash / "elsewhere", Text(Identity));
             fs::create_symlink(Crash / "elsewhere", Folder / "rawdump-identity");
           },
       .Why = "rawdump-identity' is a link, not a regular file"},
      {.Name = "TooLong",
       .Make =
           [](const fs::path &Folder) {
             WriteFile(Folder / "rawdump-identity", Text(Identity + std::string(5000, ' ')));
           },
       .Why = "rawdump-identity' is longer than 4096 bytes"},
      {.Name = "AnotherUsersFile",
       .Make =
           [](const fs::path &Folder) {
             WriteFile(Folder / "rawdump-identity", Text(Identity));
             ASSERT_EQ(::chown((Folder / "rawdump-identity").c_str(), SomeUser, SomeUser), 0);
           },
       .Why = "rawdump-identity' is owned by uid 1000, not by root"},
      {.Name = "AnotherUsersFolder\x1b[2J",
       .Make =
           [](const fs::path &Folder) {
             WriteFile(Folder / "rawdump-identity", Text(Identity));
             ASSERT_EQ(::chown(Folder.c_str(), SomeUser, SomeUser), 0);
           },
       .Why = "AnotherUsersFolder\\x1b[2J' is owned by uid 1000, not by root"},
      {.Name = "AnotherUsersFolder",
       .Make =
           [](const fs::path &Folder) {
             WriteFile(Folder / "rawdump-identity", Text(Identity));
             ASSERT_EQ(::chown(Folder.c_str(), SomeUser, SomeUser), 0);
           },
       .Why = "' is owned by uid 1000, not by root"},
  };
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const fs::path Folder = Crash / Case.Name;
    fs::create_directory(Folder);
    Case.Make(Folder);
    std::vector<std::string> Said;
    const auto Found =
        FolderHolding(Crash / "", Identity, [&](const std::string &Why) { Said.push_back(Why); });
    EXPECT_EQ(Found, std::nullopt);
    ASSERT_EQ(Said.size(), 1u);
    EXPECT_TRUE(Said[0].starts_with("'" + (Crash / ""))) << Said[0];
    EXPECT_TRUE(Said[0].ends_with(Case.Why)) << Said[0];
    fs::remove_all(Folder);
  }
}

// Beside what is passed over, collect's own folder is found, and what
// kdump-tools keeps in the crash folder is no concern of it.
TEST(CrashFolderTest, TheFolderOfTheDumpIsFoundAmongOthers) {
  TempDir Crash;
  fs::create_directory(Crash / "202612240000");
  ASSERT_EQ(::mkfifo((Crash / "202612240000/rawdump-identity").c_str(), 0600), 0);
  fs::create_directory(Crash / "202612240001");
  WriteFile(Crash / "202612240001/rawdump-identity", Text("0x2c3d0 00000000\n"));
  fs::create_directory(Crash / "202612240003");
  WriteFile(Crash / "kexec_cmd", Text("kexec -p\n"));
  ASSERT_EQ(::mkfifo((Crash / "a-fifo").c_str(), 0600), 0);
  std::vector<std::string> Said;
  const auto Collect = [&](const std::string &Why) { Said.push_back(Why); };
  EXPECT_EQ(FolderHolding(Crash / "", Identity, Collect), std::nullopt);
  EXPECT_EQ(Said, std::vector<std::string>{fmt::format(
                      "'{}/rawdump-identity' is not a regular file", Crash / "202612240000")});
  fs::create_directory(Crash / "202612240002");
  WriteFile(Crash / "202612240002/rawdump-identity", Text(Identity));
  EXPECT_EQ(FolderHolding(Crash / "", Identity, Collect), Crash / "202612240002");
}

// A folder of the pending name that another user made is not one a collect
// left: it is not removed.
TEST(CrashFolderTest, OnlyItsOwnUnfinishedFoldersAreRemoved) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  TempDir Crash;
  fs::create_directory(Crash / ".202612232359.rawdump-AbC123");
  fs::create_directory(Crash / ".202612232359.rawdump-Other1");
  ASSERT_EQ(::chown((Crash / ".202612232359.rawdump-Other1").c_str(), SomeUser, SomeUser), 0);
  EXPECT_EQ(RemoveUnfinished(Crash / ""), std::vector<std::string>{".202612232359.rawdump-AbC123"});
  EXPECT_TRUE(fs::exists(Crash / ".202612232359.rawdump-Other1"));
}

}  // namespace
