// collect to a collector through the real OpenSSH client and a real sshd on
// 127.0.0.1, started by the test with keys of its own: the whole way from a
// dump image to the collector's folder, a collector that dies half-way, a
// wrong host key, and the fallback to the crash folder. makedumpfile is a
// stand-in: its -F stream is the core itself, which the test can check.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/machine/fake_efi_variables.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tests/support/loopback_sshd.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/remote/stream_digest.h"

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID DumpType = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
constexpr uint64_t PartitionOffset = uint64_t{2048} * 512;
// 2026-12-24 21:05:30 UTC.
constexpr std::time_t CollectTime = 1798146330;

std::vector<uint8_t> Bytes(const std::string &Text) { return {Text.begin(), Text.end()}; }

// Passes collect's checks of its options; -F streams the core (its last
// word) after a line of its words; --dump-dmesg writes a log; else it
// writes its words to its output, as a local collect has it.
constexpr char StandIn[] = R"(#!/bin/sh
case "$1" in -v|--check-params) exit 0;; esac
for Last; do :; done
case " $* " in
*" -F "*) printf 'flattened %s\n' "$*"; exec cat "$Last";;
*" --dump-dmesg "*) echo 'Kernel panic - not syncing: sysrq triggered crash' > "$Last";;
*) printf '%s\n' "$@" > "$Last";;
esac
)";
// Fails after part of its stream, as a makedumpfile that runs out of memory does.
constexpr char HalfWay[] = R"(#!/bin/sh
case "$1" in -v|--check-params) exit 0;; esac
for Last; do :; done
case " $* " in
*" -F "*) head -c 30000 "$Last"; echo 'makedumpfile: failed' >&2; exit 1;;
*" --dump-dmesg "*) echo log > "$Last";;
esac
)";

class CollectRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto Why = LoopbackSshd::Unavailable()) {
      GTEST_SKIP() << *Why;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    This.Disks = {Disk};
    This.Now = [] { return std::chrono::system_clock::from_time_t(CollectTime); };
    This.FreeBytes = [](const std::string &) { return uint64_t{1} << 40; };
    This.Pause = [this](std::chrono::seconds Time) { Pauses.push_back(Time.count()); };
    This.Makedumpfile = Script("makedumpfile", StandIn);
    PutDump();
  }

  void PutDump() {
    WriteFile(Disk, GptImageBuilder(512, 8192)
                        .Partition(DumpType, 2048, 2048 + 2047,
                                   ImageBuilder().Range(0x100000, 16).Range(0x400000, 4).Build())
                        .Build());
  }

  std::string Script(const std::string &Name, const std::string &Body) {
    std::string Path = Folder / Name;
    WriteFile(Path, Bytes(Body));
    fs::permissions(Path, fs::perms::owner_all);
    return Path;
  }

  std::vector<uint8_t> HeaderOnDisk() {
    const auto Read = ReadFile(Disk);
    return {Read.begin() + PartitionOffset, Read.begin() + PartitionOffset + 8};
  }

  CollectOptions To(const LoopbackSshd &Server, const std::string &KnownHosts = "") {
    CollectOptions Settings;
    Settings.CrashFolder = Crash;
    Settings.ClearFile = true;
    Settings.Host.Tag = "web-1";
    Settings.Collector = {Server.User() + "@127.0.0.1:" + Root,
                          Server.Key(),
                          KnownHosts.empty() ? Server.KnownHosts() : KnownHosts,
                          Server.Port(),
                          0,
                          1,
                          false};
    return Settings;
  }

  ToolResult Collect(const CollectOptions &Settings) {
    std::ostringstream Out, Err;
    Output Streams{Out, Err, false, {}};
    const RunResult Result = RunMachineCommand(Settings, This, Streams);
    return {Result.ExitCode, Out.str(), Err.str()};
  }

  TempDir Folder;
  const std::string Disk = Folder / "disk.img";
  const std::string Crash = Folder / "crash";
  // The collector's folder: its name is the remote shell's to quote.
  const std::string Root = Folder / "collector's dumps";
  const std::string Saved = Root + "/web-1-202612242105";
  const std::vector<uint8_t> Signature = Bytes("Raw_Dmp!");
  std::vector<int64_t> Pauses;
  NoVariables Variables;
  Machine This{Variables, Folder / "memmap", {}, 2};
};

TEST_F(CollectRemoteTest, TheDumpReachesTheCollectorWholeThenTheHeaderIsCleared) {
  const LoopbackSshd Server(Folder / "sshd");
  const ToolResult Result = Collect(To(Server));
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(FolderListing(Root), std::vector<std::string>{"web-1-202612242105"});
  EXPECT_EQ(FolderListing(Saved),
            (std::vector<std::string>{"crash.json", "dmesg.202612242105", "dump.202612242105",
                                      "rawdump-identity"}));
  // The stream is what makedumpfile -F wrote: the core of the dump, read here and nowhere kept.
  const std::string Dump = ReadText(Saved + "/dump.202612242105");
  const size_t LineEnd = Dump.find('\n');
  ASSERT_NE(LineEnd, std::string::npos);
  EXPECT_TRUE(Dump.substr(0, LineEnd).starts_with("flattened -c -d 31 -F ")) << Dump.substr(0, 200);
  EXPECT_EQ(Dump.substr(LineEnd + 1, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(ReadText(Saved + "/dmesg.202612242105"),
            "Kernel panic - not syncing: sysrq triggered crash\n");
  EXPECT_TRUE(ReadText(Saved + "/rawdump-identity").starts_with("raw image of 0x"));
  const auto Record = nlohmann::json::parse(ReadText(Saved + "/crash.json"));
  StreamDigest Digest(false);
  Digest.Add(std::span(reinterpret_cast<const uint8_t *>(Dump.data()), Dump.size()));
  EXPECT_EQ(Record["HostTag"], "web-1");
  EXPECT_EQ(Record["Panic"], "sysrq triggered crash");
  EXPECT_EQ(Record["Dump"]["Sha256"], Digest.Sha256());
  EXPECT_EQ(Record["Dump"]["SavedTo"], Server.User() + "@127.0.0.1:" + Saved);
  EXPECT_EQ(Record["Dump"]["Files"]["dump.202612242105"], Dump.size());
  EXPECT_EQ(Record["Dump"]["Files"]["dmesg.202612242105"], 50);
  // What the collector's folder holds, not what was made here on the way.
  EXPECT_EQ(Record["Dump"]["Files"].size(), 3u) << Record["Dump"]["Files"];
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
  // Nothing of it stays in the crash folder.
  EXPECT_EQ(FolderListing(Crash), std::vector<std::string>{});
  EXPECT_NE(Result.Err.find(fmt::format("saved in '{}@127.0.0.1:{}'", Server.User(), Saved)),
            std::string::npos)
      << Result.Err;
  // The same dump once more (its header back, as after a reset before the
  // clear): found there by its identity, not sent again.
  PutDump();
  const ToolResult Again = Collect(To(Server));
  EXPECT_EQ(Again.ExitCode, 0) << Again.Err;
  EXPECT_EQ(FolderListing(Root), std::vector<std::string>{"web-1-202612242105"});
  EXPECT_NE(Again.Err.find("this dump is saved already in '" + Server.User() +
                           "@127.0.0.1:" + Saved + "': nothing sent again"),
            std::string::npos)
      << Again.Err;
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
}

TEST_F(CollectRemoteTest, ACollectorThatDiesHalfWayLeavesNoDumpThereAndTheHeaderKept) {
  // The session is cut after part of the stream, as a collector that resets.
  const std::string Wrapper = Script("wrapper", R"(#!/bin/sh
case $SSH_ORIGINAL_COMMAND in
*"'receive'"*) head -c 20000 | /bin/sh -c "$SSH_ORIGINAL_COMMAND" > /dev/null; kill -9 $PPID;;
*) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND";;
esac
)");
  const LoopbackSshd Server(Folder / "sshd", Wrapper);
  CollectOptions Settings = To(Server);
  Settings.Collector.Tries = 2;
  const ToolResult Result = Collect(Settings);
  EXPECT_EQ(Result.ExitCode, 1) << Result.Err;
  EXPECT_EQ(HeaderOnDisk(), Signature);
  EXPECT_EQ(FolderListing(Root), std::vector<std::string>{}) << Result.Err;
  EXPECT_EQ(Pauses, std::vector<int64_t>{10});
  for (const std::string &Said :
       {std::string("try 1 of 2 to send the dump failed: sending dump.202612242105 to "),
        std::string("try 2 of 2 to send the dump failed: "),
        std::string("did not take the dump "
                    "after 2 tries: nothing "
                    "saved, the dump stays "
                    "on the partition")}) {
    EXPECT_NE(Result.Err.find(Said), std::string::npos) << Said << "\n" << Result.Err;
  }
}

TEST_F(CollectRemoteTest, AMakedumpfileThatFailsHalfWayLeavesNoDumpThere) {
  const LoopbackSshd Server(Folder / "sshd");
  This.Makedumpfile = Script("makedumpfile", HalfWay);
  const ToolResult Result = Collect(To(Server));
  EXPECT_EQ(Result.ExitCode, 1) << Result.Err;
  EXPECT_EQ(HeaderOnDisk(), Signature);
  EXPECT_EQ(FolderListing(Root), std::vector<std::string>{}) << Result.Err;
  EXPECT_NE(Result.Err.find("makedumpfile exited with status 1"), std::string::npos) << Result.Err;
}

TEST_F(CollectRemoteTest, AWrongHostKeyIsRefusedAndTheFallbackDecides) {
  const LoopbackSshd Server(Folder / "sshd");
  CollectOptions Settings = To(Server, Server.WrongKnownHosts());
  const ToolResult Refused = Collect(Settings);
  EXPECT_EQ(Refused.ExitCode, 1) << Refused.Err;
  EXPECT_EQ(HeaderOnDisk(), Signature);
  EXPECT_FALSE(fs::exists(Root));
  EXPECT_NE(Refused.Err.find("prepare on " + Server.User() + "@127.0.0.1:" + Root +
                             ": ssh exited with status 255"),
            std::string::npos)
      << Refused.Err;
  // With the fallback, the crash folder gets it as a local collect saves it.
  Settings.Collector.LocalFallback = true;
  const ToolResult Local = Collect(Settings);
  EXPECT_EQ(Local.ExitCode, 0) << Local.Err;
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
  EXPECT_FALSE(fs::exists(Root));
  EXPECT_EQ(FolderListing(Crash + "/202612242105"),
            (std::vector<std::string>{"crash.json", "dmesg.202612242105", "dump.202612242105",
                                      "rawdump-identity"}));
  EXPECT_NE(Local.Err.find("saving it in the crash folder '" + Crash + "' instead"),
            std::string::npos)
      << Local.Err;
}

}  // namespace
