// rawdump crashes on trees of crash.json records: grouped by signature, and
// every file of the tree taken as hostile.
#include "tools/rawdump/fleet/fleet_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/rawdump/test_support.h"

namespace {

namespace fs = std::filesystem;

struct Crash {
  std::string Folder;  // under the tree
  std::string Host;
  std::string Release;
  std::string Signature;
  std::string Seen;
  bool Dump = true;
};

void PutRecord(const std::string &Root, const Crash &Crash) {
  const std::string Folder = Root + "/" + Crash.Folder;
  fs::create_directories(Folder);
  CrashRecord Record{.Host = {Crash.Host, ""}, .Release = Crash.Release};
  Record.Signature = Crash.Signature;
  Record.SignatureFrames = {Crash.Signature + "_fn", "caller"};
  Record.Panic = "panic of " + Crash.Signature;
  Record.SavedAt = Crash.Seen;
  if (Crash.Dump) {
    Record.Dump = SavedDump{"raw image of 0x1000 bytes, CRC-32 0x01020304", 4096, {}, "", ""};
  }
  WriteCrashRecord(Folder, Record);
}

struct ViewRun {
  int ExitCode;
  std::string Out;
  std::string Err;
};

ViewRun Crashes(const std::vector<std::string> &Folders, bool Json) {
  std::ostringstream Out, Err;
  const int Code = RunCrashes(Folders, Json, Out, Err);
  return {Code, Out.str(), Err.str()};
}

TEST(FleetViewTest, GroupsBySignatureMostFrequentFirst) {
  TempDir Tree;
  const std::string Collector = Tree / "collector";
  for (const Crash &Crash : std::vector<struct Crash>{
           {"web1-202612010800", "web1", "6.1.0-59-amd64", "aaaa", "2026-12-01T08:00:00Z"},
           {"web2-202612150930", "web2", "6.1.0-60-amd64", "aaaa", "2026-12-15T09:30:00Z", false},
           {"web1-202612311200", "web1", "6.1.0-60-amd64", "aaaa", "2026-12-31T12:00:00Z"},
           {"db1-202612200000", "db1", "6.1.0-60-amd64", "bbbb", "2026-12-20T00:00:00Z"},
           // A tree of collectors' trees, and a record that gave nothing to group by.
           {"old/db2-202611010000", "db2", "6.1.0-59-amd64", "", "2026-11-01T00:00:00Z"}}) {
    PutRecord(Collector, Crash);
  }
  // A crash folder named itself, beside the tree.
  PutRecord(Tree / "var-crash",
            {"202612240000", "db1", "6.1.0-60-amd64", "bbbb", "2026-12-24T00:00:00Z"});
  // collect's unfinished folder holds no record yet that counts.
  PutRecord(Collector,
            {".202612311300.rawdump-Ab12Cd", "web3", "x", "aaaa", "2026-12-31T13:00:00Z"});

  const ViewRun Json = Crashes({Collector, Tree / "var-crash/202612240000"}, true);
  ASSERT_EQ(Json.ExitCode, 0) << Json.Err;
  EXPECT_EQ(Json.Err, "");
  const auto Listing = nlohmann::json::parse(Json.Out);
  EXPECT_EQ(Listing["Records"], 6);
  ASSERT_EQ(Listing["Groups"].size(), 3u);
  const auto &First = Listing["Groups"][0];
  EXPECT_EQ(First["Signature"], "aaaa");
  EXPECT_EQ(First["Count"], 3);
  EXPECT_EQ(First["WithoutDump"], 1);
  EXPECT_EQ(First["Hosts"], nlohmann::json({{"web1", 2}, {"web2", 1}}));
  EXPECT_EQ(First["Releases"], nlohmann::json({{"6.1.0-59-amd64", 1}, {"6.1.0-60-amd64", 2}}));
  EXPECT_EQ(First["FirstSeen"], "2026-12-01T08:00:00Z");
  EXPECT_EQ(First["LastSeen"], "2026-12-31T12:00:00Z");
  EXPECT_EQ(First["LatestFolder"], Collector + "/web1-202612311200");
  EXPECT_EQ(First["Frames"], nlohmann::json({"aaaa_fn", "caller"}));
  EXPECT_EQ(First["Panic"], "panic of aaaa");
  const auto &Second = Listing["Groups"][1];
  EXPECT_EQ(Second["Signature"], "bbbb");
  EXPECT_EQ(Second["Count"], 2);
  EXPECT_EQ(Second["Hosts"], nlohmann::json({{"db1", 2}}));
  EXPECT_EQ(Second["LatestFolder"], Tree / "var-crash/202612240000");
  EXPECT_EQ(Listing["Groups"][2]["Signature"], nullptr);
  EXPECT_EQ(Listing["Groups"][2]["Hosts"], nlohmann::json({{"db2", 1}}));

  const ViewRun Text = Crashes({Collector}, false);
  ASSERT_EQ(Text.ExitCode, 0) << Text.Err;
  EXPECT_EQ(Text.Out,
            "5 crashes in 3 groups\n"
            "\n"
            "aaaa  3 crashes on 2 hosts, first 2026-12-01T08:00:00Z last 2026-12-31T12:00:00Z\n"
            "  panic     panic of aaaa\n"
            "  frames    aaaa_fn < caller\n"
            "  releases  6.1.0-60-amd64 (2), 6.1.0-59-amd64 (1)\n"
            "  hosts     web1 (2), web2 (1)\n"
            "  no dump   1 of 3 (the kernel's log only)\n"
            "  latest    " +
                Collector +
                "/web1-202612311200\n"
                "\n"
                "bbbb  1 crash on 1 host, first 2026-12-20T00:00:00Z last 2026-12-20T00:00:00Z\n"
                "  panic     panic of bbbb\n"
                "  frames    bbbb_fn < caller\n"
                "  releases  6.1.0-60-amd64 (1)\n"
                "  hosts     db1 (1)\n"
                "  latest    " +
                Collector +
                "/db1-202612200000\n"
                "\n"
                "(no signature)  1 crash on 1 host, first 2026-11-01T00:00:00Z last "
                "2026-11-01T00:00:00Z\n"
                "  panic     panic of \n"
                "  frames    _fn < caller\n"
                "  releases  6.1.0-59-amd64 (1)\n"
                "  hosts     db2 (1)\n"
                "  latest    " +
                Collector + "/old/db2-202611010000\n");
}

TEST(FleetViewTest, HostileFilesArePassedOverAndTheRestListed) {
  TempDir Tree;
  const std::string Root = Tree / "tree";
  PutRecord(Root, {"good", "web1", "6.1", "aaaa", "2026-12-01T08:00:00Z"});
  PutRecord(Tree / "outside", {"r", "evil", "6.1", "ffff", "2026-12-01T08:00:00Z"});
  fs::create_directories(Root + "/link");
  fs::create_symlink(Tree / "outside/r/crash.json", Root + "/link/crash.json");
  fs::create_directory_symlink(Tree / "outside/r", Root + "/folder-link");
  fs::create_directories(Root + "/fifo");
  ASSERT_EQ(::mkfifo((Root + "/fifo/crash.json").c_str(), 0600), 0);
  fs::create_directories(Root + "/large");
  WriteFile(Root + "/large/crash.json", std::vector<uint8_t>(CrashRecordMaxBytes + 1, ' '));
  fs::create_directories(Root + "/garbage");
  WriteFile(Root + "/garbage/crash.json", {'[', '1', ']'});
  fs::create_directories(Root + "/folder-named/crash.json");
  fs::create_directories(Root + "/esc\x1b[2J");
  WriteFile(Root + "/esc\x1b[2J/crash.json", {'x'});
  // Deeper than any collector's tree: not looked at.
  PutRecord(Root, {"1/2/3/4/5", "deep", "6.1", "dddd", "2026-12-01T08:00:00Z"});

  const ViewRun Result = Crashes({Root, Tree / "missing"}, true);
  EXPECT_EQ(Result.ExitCode, 1);
  const auto Listing = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Listing["Records"], 1);
  EXPECT_EQ(Listing["Groups"][0]["Hosts"], nlohmann::json({{"web1", 1}}));
  EXPECT_EQ(Result.Err, "rawdump: '" + Root +
                            "/esc\\x1b[2J/crash.json': not a JSON object: passed over\n"
                            "rawdump: '" +
                            Root +
                            "/fifo/crash.json': not a regular file: passed over\n"
                            "rawdump: '" +
                            Root +
                            "/folder-named/crash.json': not a regular file: passed over\n"
                            "rawdump: '" +
                            Root +
                            "/garbage/crash.json': not a JSON object: passed over\n"
                            "rawdump: '" +
                            Root +
                            "/large/crash.json': larger than 1048576 bytes: passed over\n"
                            "rawdump: '" +
                            Root +
                            "/link/crash.json': a symbolic link, not followed: passed over\n"
                            "rawdump: '" +
                            Tree / "missing" + "': No such file or directory: passed over\n");
  EXPECT_EQ(Listing["PassedOver"].size(), 7u);
}

TEST(FleetViewTest, MembersOfTheWrongTypeAreLeftEmpty) {
  const auto Summary = ReadCrashSummary(
      R"({"HostTag": 7, "Signature": ["x"], "SignatureFrames": ["a", 2, "b"],
          "CrashedAt": "yesterday", "SavedAt": "2026-12-01T08:00:00Z", "Dump": "yes",
          "Pstore": {"Key": 1}, "Future": {"Anything": true}})");
  ASSERT_TRUE(Summary);
  EXPECT_EQ(Summary->HostTag, "");
  EXPECT_EQ(Summary->Signature, "");
  EXPECT_EQ(Summary->SignatureFrames, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Summary->Seen, "2026-12-01T08:00:00Z");
  EXPECT_FALSE(Summary->HasDump);
  EXPECT_EQ(Summary->PstoreKey, "");
  EXPECT_FALSE(ReadCrashSummary("\"a string\""));
  EXPECT_FALSE(ReadCrashSummary("{\"cut\": "));
}

}  // namespace
