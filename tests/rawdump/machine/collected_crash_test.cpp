// The crash.json collect leaves beside a dump: the release from VMCOREINFO,
// the crash from the dump's log, the dump's identity, size and files, and
// what was not saved.
#include "tools/rawdump/machine/collected_crash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/machine/fake_efi_variables.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/fleet/crash_record.h"

namespace {

namespace fs = std::filesystem;

// 2026-12-24 21:05:30 UTC.
constexpr std::time_t CollectTime = 1798146330;

// makedumpfile --dump-dmesg of an oops that panicked, on a kernel whose log
// names another release than the dump's VMCOREINFO (a stale line is possible
// in a log; the note is the kernel's own).
constexpr char Dmesg[] =
    "[    0.000000] Linux version 6.1.0-58-amd64 (gcc) #1 SMP\n"
    "[   77.000000] Oops: 0002 [#1] PREEMPT SMP NOPTI\n"
    "[   77.000100] CPU: 0 PID: 9 Comm: kworker/0:1 Tainted: G        W          6.1.0-58-amd64 "
    "#1  Debian\n"
    "[   77.000200] RIP: 0010:bad_fn+0x15/0x30 [badmod]\n"
    "[   77.000300] Call Trace:\n"
    "[   77.000400]  <TASK>\n"
    "[   77.000500]  process_one_work+0x1c7/0x380\n"
    "[   77.000600]  </TASK>\n"
    "[   77.000700] Kernel panic - not syncing: Fatal exception\n";

// The log a stand-in makedumpfile writes for --dump-dmesg (no quote in it: the
// script holds it in single quotes); its dump is its arguments.
constexpr char CollectedLog[] =
    "[   42.000000] Kernel panic - not syncing: sysrq triggered crash\n"
    "[   42.000100] CPU: 1 PID: 345 Comm: bash Not tainted 6.1.0-59-amd64 #1  Debian\n"
    "[   42.000200] Call Trace:\n"
    "[   42.000300]  sysrq_handle_crash+0x16/0x20\n";

std::string CollectingMakedumpfile() {
  return fmt::format(
      "#!/bin/sh\nfor Last; do :; done\nif [ \"$1\" = --dump-dmesg ]; then printf '%s' '{}' > "
      "\"$Last\"; else printf '%s\\n' \"$@\" > \"$Last\"; fi\n",
      CollectedLog);
}

class CollectedCrashTest : public ::testing::Test {
 protected:
  CollectedCrashTest() {
    This.Now = [] { return std::chrono::system_clock::from_time_t(CollectTime); };
    fs::create_directories(Saved);
    WriteFile(Saved + "/dump.202612242105", std::vector<uint8_t>(1000, 1));
    WriteFile(Saved + "/rawdump-identity", std::vector<uint8_t>(5, 'x'));
    WriteFile(MachineId, {'0', '1', '2', '\n'});  // not a machine-id: left out
    Settings.Host = {.Tag = "web1", .MachineIdPath = MachineId};
  }

  nlohmann::json Record() {
    const auto Bytes = ReadFile(Saved + "/crash.json");
    return nlohmann::json::parse(Bytes.begin(), Bytes.end());
  }

  TempDir Folder;
  const std::string Saved = Folder / "202612242105";
  const std::string MachineId = Folder / "machine-id";
  CollectOptions Settings;
  NoVariables Variables;
  Machine This{Variables, Folder / "memmap", {}, 2};
};

TEST_F(CollectedCrashTest, TheKernelsReleaseTheLogsCrashAndTheDumpsFiles) {
  WriteFile(Saved + "/dmesg.202612242105", {Dmesg, Dmesg + sizeof(Dmesg) - 1});
  VmcoreInfo Kernel;
  Kernel.OsRelease = "6.1.0-59-amd64";
  std::vector<std::string> Failures;
  RecordCollectedCrash(Settings, This,
                       {.Folder = Saved,
                        .Stamp = "202612242105",
                        .Kernel = &Kernel,
                        .Identity = "raw image of 0x20000000 bytes, CRC-32 0x01020304\n",
                        .DumpBytes = 0x20000000,
                        .Dumped = true},
                       Failures);
  EXPECT_TRUE(Failures.empty());
  const nlohmann::json Json = Record();
  EXPECT_EQ(Json["HostTag"], "web1");
  EXPECT_EQ(Json["MachineId"], nullptr);
  EXPECT_EQ(Json["Release"], "6.1.0-59-amd64");
  EXPECT_EQ(Json["ReleaseFrom"], "VMCOREINFO");
  EXPECT_EQ(Json["Panic"], "Fatal exception");
  EXPECT_EQ(Json["PanicUptime"], "77.000700");
  EXPECT_EQ(Json["Taint"], "W");
  EXPECT_EQ(Json["Backtrace"],
            nlohmann::json({"bad_fn+0x15/0x30 [badmod]", "process_one_work+0x1c7/0x380"}));
  EXPECT_EQ(Json["SignatureFrames"], nlohmann::json({"bad_fn [badmod]", "process_one_work"}));
  EXPECT_EQ(Json["Signature"].get<std::string>().size(), 16u);
  EXPECT_EQ(Json["SavedAt"], "2026-12-24T21:05:30Z");
  EXPECT_EQ(Json["Log"], "dmesg.202612242105");
  EXPECT_EQ(Json["Dump"]["Identity"], "raw image of 0x20000000 bytes, CRC-32 0x01020304\n");
  EXPECT_EQ(Json["Dump"]["DumpBytes"], 0x20000000);
  EXPECT_EQ(Json["Dump"]["Files"], nlohmann::json({{"dmesg.202612242105", sizeof(Dmesg) - 1},
                                                   {"dump.202612242105", 1000},
                                                   {"rawdump-identity", 5}}));
  EXPECT_EQ(Json["NotSaved"],
            nlohmann::json({"what makedumpfile -d 31 leaves out: zero pages, cache pages, "
                            "private cache pages, user pages, free pages"}));
  EXPECT_EQ(Json["NoDumpReason"], nullptr);
  EXPECT_EQ(Json["Pstore"], nullptr);
}

TEST_F(CollectedCrashTest, WithoutLogVmcoreinfoOrFilteredDumpItSaysWhatIsMissing) {
  Settings.MakedumpfileOptions = "-c -d 1";
  std::vector<std::string> Failures{"makedumpfile for dmesg.202612242105 exited with 1"};
  RecordCollectedCrash(Settings, This,
                       {.Folder = Saved, .Stamp = "202612242105", .Identity = "x", .Dumped = false},
                       Failures);
  ASSERT_EQ(Failures.size(), 1u);
  const nlohmann::json Json = Record();
  EXPECT_EQ(Json["Release"], nullptr);
  EXPECT_EQ(Json["Panic"], nullptr);
  EXPECT_EQ(Json["Signature"], nullptr);
  EXPECT_EQ(Json["Log"], nullptr);
  EXPECT_EQ(Json["NotSaved"],
            nlohmann::json({"makedumpfile for dmesg.202612242105 exited with 1",
                            "the kernel's VMCOREINFO: none found, so crash and makedumpfile "
                            "cannot read the dump"}));
}

TEST_F(CollectedCrashTest, ARecordThatCannotBeWrittenIsAFailureNotALoss) {
  fs::create_directories(Saved + "/crash.json/in-the-way");
  std::vector<std::string> Failures;
  RecordCollectedCrash(Settings, This, {.Folder = Saved, .Stamp = "202612242105"}, Failures);
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_TRUE(Failures[0].starts_with("crash.json: renaming into '" + Saved + "/crash.json'"))
      << Failures[0];
  EXPECT_FALSE(fs::exists(Saved + "/.crash.json.new"));
}

// collect itself leaves the record in the dump's folder, before the folder is
// published and the header cleared; the log is what makedumpfile --dump-dmesg wrote.
TEST_F(CollectedCrashTest, CollectLeavesTheRecordBesideTheDump) {
  constexpr EFI_GUID DumpType = {
      0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
  const std::string Disk = Folder / "disk.img";
  WriteFile(Disk, GptImageBuilder(512, 8192)
                      .Partition(DumpType, 2048, 4095,
                                 ImageBuilder().Range(0x100000, 16).Context(2).Build())
                      .Build());
  const std::string Makedumpfile = Folder / "makedumpfile";
  const std::string Script = CollectingMakedumpfile();
  WriteFile(Makedumpfile, {Script.begin(), Script.end()});
  fs::permissions(Makedumpfile, fs::perms::owner_all);
  This.Disks = {Disk};
  This.Makedumpfile = Makedumpfile;
  This.FreeBytes = [](const std::string &) { return uint64_t{1} << 40; };
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Settings.CrashFolder = Folder / "crash";
  std::ostringstream Out, Err;
  Output Streams{Out, Err, false, {}};
  const RunResult Result = RunMachineCommand(Settings, This, Streams);
  ASSERT_EQ(Result.ExitCode, 0) << Err.str();

  const std::string Collected = Folder / "crash/202612242105";
  const auto Bytes = ReadFile(Collected + "/crash.json");
  const nlohmann::json Json = nlohmann::json::parse(Bytes.begin(), Bytes.end());
  EXPECT_EQ(Json["HostTag"], "web1");
  EXPECT_EQ(Json["Panic"], "sysrq triggered crash");
  // This image has no VMCOREINFO: the log's release stands in.
  EXPECT_EQ(Json["Release"], "6.1.0-59-amd64");
  EXPECT_EQ(Json["ReleaseFrom"], "log");
  EXPECT_EQ(Json["SignatureFrames"], nlohmann::json({"sysrq_handle_crash"}));
  EXPECT_EQ(Json["SavedAt"], "2026-12-24T21:05:30Z");
  const auto Identity = ReadFile(Collected + "/rawdump-identity");
  EXPECT_EQ(Json["Dump"]["Identity"], std::string(Identity.begin(), Identity.end()));
  std::smatch Size;
  const std::string Said = Err.str();
  ASSERT_TRUE(std::regex_search(Said, Size, std::regex("a complete dump of (0x[0-9a-f]+) bytes")))
      << Said;
  EXPECT_EQ(Json["Dump"]["DumpBytes"], std::stoull(Size[1].str(), nullptr, 16));
  EXPECT_EQ(Json["Dump"]["Files"]["dump.202612242105"],
            fs::file_size(Collected + "/dump.202612242105"));
  EXPECT_EQ(Json["Dump"]["Files"]["dmesg.202612242105"], sizeof(CollectedLog) - 1);
  EXPECT_EQ(Json["NotSaved"],
            nlohmann::json({"the kernel's VMCOREINFO: none found, so crash and makedumpfile "
                            "cannot read the dump",
                            "what makedumpfile -d 31 leaves out: zero pages, cache pages, private "
                            "cache pages, user pages, free pages"}));
}

TEST(CrashHostTest, TheTagElseTheHostNameElseTheMachineId) {
  constexpr char Id[] = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string Tag, HostName, Expected;
  };
  for (const Case &Case : std::vector<struct Case>{{"web1", "db1", "web1"},
                                                   {"", "db1", "db1"},
                                                   // The kernel's name when none was set.
                                                   {"", "(none)", Id},
                                                   {"", "", Id}}) {
    const CrashHost Host = CrashHostOf(Case.Tag, Case.HostName, Id);
    EXPECT_EQ(Host.Tag, Case.Expected) << Case.Tag << " " << Case.HostName;
    EXPECT_EQ(Host.MachineId, Id);
  }
  EXPECT_EQ(CrashHostOf("", "(none)", "").Tag, "");
}

}  // namespace
