// What a target setting may be, and the ssh command line made of it: nothing
// of a setting reaches ssh as an option, and ssh never asks anything.
#include "tools/rawdump/remote/ssh_target.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

TEST(SshTarget, TargetsAreReadAsUserHostAndFolder) {
  struct Case {
    std::string Text, User, Host, Path;
  };
  const std::vector<Case> Cases = {
      {"dumps@collector.example:/var/crash", "dumps", "collector.example", "/var/crash"},
      {"collector:/srv/dumps", "", "collector", "/srv/dumps"},
      {"root@[fd00::1]:/var/crash", "root", "fd00::1", "/var/crash"},
      {"[::1]:dumps", "", "::1", "dumps"},
      // The folder is the collector's shell's to read, quoted: anything but control characters.
      {"u@h:/srv/it's $(x) `y`;@:z", "u", "h", "/srv/it's $(x) `y`;@:z"},
      {"u@h:-rf", "u", "h", "-rf"},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Text);
    const SshTarget Target = ParseSshTarget(Each.Text);
    EXPECT_EQ(Target.User, Each.User);
    EXPECT_EQ(Target.Host, Each.Host);
    EXPECT_EQ(Target.Path, Each.Path);
    EXPECT_EQ(Target.Text(), Each.Text);
  }
}

TEST(SshTarget, WhatWouldReachSshAsAnOptionOrIsNoNameIsRefused) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"-oProxyCommand=touch${IFS}x:/p", "has a host beginning with '-'"},
      {"u@-oProxyCommand=x:/p", "has a host beginning with '-'"},
      {"-lroot@h:/p", "has a user beginning with '-'"},
      {"@h:/p", "has no user"},
      {"u@:/p", "has no host"},
      {"u@h;reboot:/p", "has a host with characters other than"},
      {"u v@h:/p", "has a user with characters other than"},
      {"u@h", "has no ':' before the collector's folder"},
      {"u@h:", "names no folder after the ':'"},
      {"u@h:/p\nx", "holds control characters"},
      {"[::1]", "has an address in [ ] that is not followed by ':'"},
      {"[-oX]:/p", "has no IPv6 address in [ ]"},
  };
  for (const auto &[Text, Why] : Cases) {
    SCOPED_TRACE(Text);
    try {
      ParseSshTarget(Text);
      ADD_FAILURE() << "taken";
    } catch (const RawdumpError &Error) {
      EXPECT_NE(std::string(Error.what()).find(Why), std::string::npos) << Error.what();
    }
  }
}

TEST(SshTarget, KeyFilesAndTagsThatSshOrAFolderNameWouldReadOtherwiseAreRefused) {
  for (const std::string Path : {"key", "-i", "/a b", "/a%d", "/a'b", "/a\"b", "/a\\b", "/a\tb"}) {
    EXPECT_THROW(RequireSshFilePath("the SSH key", Path), RawdumpError) << Path;
  }
  EXPECT_NO_THROW(RequireSshFilePath("the SSH key", "/etc/offline-dump/id_ed25519"));
  for (const std::string Tag : {"", "-x", ".x", "a/b", "a b", "a*", "a$b"}) {
    EXPECT_THROW(RequireFolderTag(Tag), RawdumpError) << Tag;
  }
  EXPECT_NO_THROW(RequireFolderTag("web-01.example_a"));
}

TEST(SshTarget, TheCommandLineAsksNothingAndEndsOptionsBeforeTheHost) {
  SshTarget Target = ParseSshTarget("dumps@collector:/var/crash");
  Target.Port = 2222;
  Target.Key = "/etc/offline-dump/id";
  Target.KnownHosts = "/etc/offline-dump/known_hosts";
  const std::vector<std::string> Argv = SshCommandLine("ssh", Target, "remote words");
  ASSERT_GE(Argv.size(), 4u);
  EXPECT_EQ(Argv.front(), "ssh");
  EXPECT_EQ(std::vector(Argv.end() - 3, Argv.end()),
            (std::vector<std::string>{"--", "collector", "remote words"}));
  const auto Has = [&Argv](const std::vector<std::string> &Words) {
    return std::search(Argv.begin(), Argv.end(), Words.begin(), Words.end()) != Argv.end();
  };
  EXPECT_TRUE(Has({"-o", "BatchMode=yes"}));
  EXPECT_TRUE(Has({"-o", "StrictHostKeyChecking=yes"}));
  EXPECT_TRUE(Has({"-p", "2222"}));
  EXPECT_TRUE(Has({"-i", "/etc/offline-dump/id"}));
  EXPECT_TRUE(Has({"-o", "UserKnownHostsFile=/etc/offline-dump/known_hosts"}));
  EXPECT_TRUE(Has({"-l", "dumps"}));
}

}  // namespace
