// The collector's steps run through a stand-in for ssh that hands the
// command line to a local shell, as sshd hands it to the login shell: the
// script, its quoting against a hostile folder name, the digests, the
// retention, and what a failure half-way leaves.
#include "tools/rawdump/remote/collector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/rawdump/test_support.h"
#include "tools/rawdump/remote/stream_digest.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const std::string &Text) { return {Text.begin(), Text.end()}; }

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    // Options dropped up to "--", the host too; the one word left is the
    // login shell's, with PATH as the collector has it.
    WriteFile(Ssh, Bytes("#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift 2\n"
                         "PATH=${COLLECTOR_PATH:-$PATH} exec /bin/sh -c \"$1\"\n"));
    fs::permissions(Ssh, fs::perms::owner_all);
  }

  Collector Make(const std::string &Root) {
    return Collector(ParseSshTarget("dumps@collector:" + Root), Ssh, std::chrono::seconds(60));
  }

  // A whole save of Text as dump.STAMP.
  std::string Save(Collector &Target, const std::string &Tag, const std::string &Stamp,
                   const std::string &Text, uint32_t Keep = 0) {
    const CollectorFolder Folder = Target.Prepare(Tag, Stamp, "identity of " + Stamp);
    EXPECT_FALSE(Folder.SavedAlready);
    const SentFile Sent =
        Target.Receive(Folder, "dump." + Stamp, {"/bin/sh", "-c", "printf %s '" + Text + "'"},
                       std::chrono::seconds(60));
    EXPECT_EQ(Sent.Bytes, Text.size());
    Target.Put(Folder, "dmesg." + Stamp, "log\n");
    Target.Commit(Folder, "dump." + Stamp, "{}\n", "identity of " + Stamp, Keep, Tag);
    return Folder.Name;
  }

  // The collector's PATH holds only what POSIX has, the shell's builtins
  // and these, and Tools: a script, or the real one where Script is empty.
  void OnlyPosixTools(const std::vector<std::pair<std::string, std::string>> &Tools) {
    const fs::path Bin = Folder / "bin";
    fs::remove_all(Bin);
    fs::create_directories(Bin);
    for (const char *Tool : {"sh", "cat", "mkdir", "mv", "rm", "rmdir", "cksum"}) {
      fs::create_symlink(fs::path("/bin") / Tool, Bin / Tool);
    }
    for (const auto &[Name, Script] : Tools) {
      if (Script.empty()) {
        fs::create_symlink(fs::path("/usr/bin") / Name, Bin / Name);
      } else {
        WriteFile(Bin / Name, Bytes(Script));
        fs::permissions(Bin / Name, fs::perms::owner_all);
      }
    }
    ::setenv("COLLECTOR_PATH", Bin.c_str(), 1);
  }

  TempDir Folder;
  const std::string Ssh = Folder / "ssh";
};

TEST_F(CollectorTest, AHostileFolderNameIsTakenAsItIsAndRunsNothing) {
  const std::string Root = Folder / "it's $(touch ran) `touch ran2`; \"q\" \\ * -rf";
  Collector Target = Make(Root);
  EXPECT_EQ(Save(Target, "web-1", "202612242105", "dump bytes"), "web-1-202612242105");
  EXPECT_EQ(FolderListing(Root + "/web-1-202612242105"),
            (std::vector<std::string>{"crash.json", "dmesg.202612242105", "dump.202612242105",
                                      "rawdump-identity"}));
  EXPECT_EQ(ReadText(Root + "/web-1-202612242105/dump.202612242105"), "dump bytes");
  EXPECT_EQ(ReadText(Root + "/web-1-202612242105/rawdump-identity"), "identity of 202612242105\n");
  EXPECT_FALSE(fs::exists(Folder / "ran"));
  EXPECT_FALSE(fs::exists(Folder / "ran2"));
  EXPECT_FALSE(fs::exists("ran"));
  // A dump is no one else's to read there either.
  EXPECT_EQ(fs::status(Root + "/web-1-202612242105").permissions(), fs::perms::owner_all);
}

TEST_F(CollectorTest, ASecondSaveInTheMinuteGetsItsOwnFolderAndASavedOneIsFound) {
  Collector Target = Make(Folder / "crash");
  EXPECT_EQ(Save(Target, "web", "202612242105", "a"), "web-202612242105");
  const CollectorFolder Again = Target.Prepare("web", "202612242105", "identity of 202612242105");
  EXPECT_TRUE(Again.SavedAlready);
  EXPECT_EQ(Again.Name, "web-202612242105");
  // Another host's save of the same identity is not this host's.
  EXPECT_FALSE(Target.Prepare("db", "202612242105", "identity of 202612242105").SavedAlready);
  EXPECT_EQ(Target.Prepare("web", "202612242105", "another").Name, "web-202612242105-2");
}

TEST_F(CollectorTest, RetentionRemovesTheHostsOldestWholeSavesOnly) {
  const std::string Root = Folder / "crash";
  Collector Target = Make(Root);
  Save(Target, "web", "202601010000", "1");
  // web-1 is another host, whose names begin as web's do.
  Save(Target, "web-1", "202601010001", "x");
  // A save cut short holds no identity: not a save to count or remove.
  fs::create_directories(Root + "/web-202601010002");
  Save(Target, "web", "202601010003", "2");
  const CollectorFolder Third = Target.Prepare("web", "202601010004", "3");
  Target.Receive(Third, "dump.202601010004", {"/bin/sh", "-c", "printf 3"},
                 std::chrono::seconds(60));
  const std::vector<std::string> Removed =
      Target.Commit(Third, "dump.202601010004", "{}", "3", 2, "web");
  EXPECT_EQ(Removed, std::vector<std::string>{"web-202601010000"});
  EXPECT_EQ(FolderListing(Root),
            (std::vector<std::string>{"web-1-202601010001", "web-202601010002", "web-202601010003",
                                      "web-202601010004"}));
}

TEST_F(CollectorTest, AProducerThatFailsHalfWayLeavesNothingNamedAsTheDump) {
  const std::string Root = Folder / "crash";
  Collector Target = Make(Root);
  const CollectorFolder Made = Target.Prepare("web", "202612242105", "id");
  try {
    Target.Receive(Made, "dump.202612242105",
                   {"/bin/sh", "-c", "printf half; echo 'makedumpfile: failed' >&2; exit 1"},
                   std::chrono::seconds(60));
    ADD_FAILURE() << "taken";
  } catch (const CollectorFailure &Failure) {
    EXPECT_NE(std::string(Failure.what()).find("/bin/sh exited with status 1"), std::string::npos)
        << Failure.what();
  }
  EXPECT_EQ(FolderListing(Root + "/web-202612242105"),
            std::vector<std::string>{"dump.202612242105.incomplete"});
  EXPECT_EQ(Target.Abandon(Made, {"dump.202612242105.incomplete", "dmesg.202612242105"}), "");
  EXPECT_FALSE(fs::exists(Root + "/web-202612242105"));
}

TEST_F(CollectorTest, ACollectorWithoutASha256ToolIsCheckedWithCksum) {
  OnlyPosixTools({});
  Collector Target = Make(Folder / "crash");
  const CollectorFolder Made = Target.Prepare("web", "202612242105", "id");
  EXPECT_TRUE(Made.CksumOnly);
  // 300 KiB: cksum's length bytes beyond the first.
  const SentFile Sent =
      Target.Receive(Made, "dump.202612242105", {"/bin/sh", "-c", "head -c 307200 /dev/urandom"},
                     std::chrono::seconds(60));
  ::unsetenv("COLLECTOR_PATH");
  EXPECT_EQ(Sent.Bytes, 307200u);
  EXPECT_EQ(Sent.Sha256.size(), 64u);
}

TEST_F(CollectorTest, TheFileIsCheckedByTheFastestToolThatWorks) {
  // Zeros: a collector whose disk gives back other bytes than it was sent.
  const std::string Zeros(64, '0');
  const std::string WrongOpenssl = "#!/bin/sh\necho 'SHA2-256(stdin)= " + Zeros + "'\n";
  const std::string WrongSha256sum = "#!/bin/sh\necho '" + Zeros + "  -'\n";
  const struct {
    const char *Name;
    std::vector<std::pair<std::string, std::string>> Tools;  // name, script ("": the real one)
    bool Taken;
  } Cases[] = {
      {.Name = "openssl before sha256sum",
       .Tools = {{"openssl", WrongOpenssl}, {"sha256sum", ""}},
       .Taken = false},
      {.Name = "sha256sum without openssl",
       .Tools = {{"sha256sum", WrongSha256sum}},
       .Taken = false},
      {.Name = "an openssl that fails is passed over",
       .Tools = {{"openssl", "#!/bin/sh\nexit 1\n"}, {"sha256sum", ""}},
       .Taken = true},
      {.Name = "the real openssl", .Tools = {{"openssl", ""}}, .Taken = true},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    OnlyPosixTools(Case.Tools);
    Collector Target = Make(Folder / "crash");
    const CollectorFolder Made = Target.Prepare("web", "202612242105", Case.Name);
    EXPECT_FALSE(Made.CksumOnly);
    bool Taken = true;
    try {
      Target.Receive(Made, "dump.202612242105", {"/bin/sh", "-c", "printf abc"},
                     std::chrono::seconds(60));
    } catch (const CollectorFailure &) {
      Taken = false;
    }
    ::unsetenv("COLLECTOR_PATH");
    EXPECT_EQ(Taken, Case.Taken);
  }
}

// Against the tools themselves, which the collector runs on what it wrote.
TEST(StreamDigest, AgreesWithSha256sumAndCksum) {
  TempDir Folder;
  for (const size_t Size : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{70000}}) {
    SCOPED_TRACE(Size);
    std::vector<uint8_t> Data(Size);
    for (size_t Index = 0; Index < Size; ++Index) {
      Data[Index] = static_cast<uint8_t>(Index * 7 + Index / 251);
    }
    WriteFile(Folder / "data", Data);
    StreamDigest Digest(true);
    // In two pieces, as a pipe hands them over.
    Digest.Add(std::span(Data).first(Size / 3));
    Digest.Add(std::span(Data).subspan(Size / 3));
    const ProgramResult Sha = RunProgram("sha256sum < " + (Folder / "data"));
    const ProgramResult Crc = RunProgram("cksum < " + (Folder / "data"));
    EXPECT_EQ(Digest.Sha256() + "  -\n", Sha.Output);
    EXPECT_EQ(Digest.Cksum() + "\n", Crc.Output);
  }
  // POSIX's own figure for no bytes, and SHA-256's.
  StreamDigest Empty(true);
  EXPECT_EQ(Empty.Cksum(), "4294967295 0");
  EXPECT_EQ(Empty.Sha256(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
