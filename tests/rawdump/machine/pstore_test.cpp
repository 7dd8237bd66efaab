// rawdump pstore: the kernel's last log that efi-pstore kept finds its place
// in the crash folder, beside its crash's dump or, without one, with a
// crash.json that says no dump was taken and why.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/machine/fake_efi_variables.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tools/rawdump/fleet/crash_record.h"
#include "tools/rawdump/machine/pstore_command.h"

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID DumpType = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
// 2026-12-24 21:05:30 UTC, this boot.
constexpr std::time_t BootTime = 1798146330;
// 2026-12-24 20:58:20 UTC, the crash, as efi-pstore stamps its records.
constexpr char CrashTime[] = "1798145900";
constexpr char Guid[] = "cfc8fc79-be2e-4ddc-97f0-9f98bfe298a0";
// The dump partition, LBA 2048 to 4095.
constexpr size_t PartitionBytes = size_t{2048} * 512;

// efi-pstore's two parts of a panic's log: part 1 is the log's end.
constexpr char OlderPart[] =
    "Panic#1 Part2\n<6>[   90.000000] eth0: link up\n<4>[   95.100000] CPU: 1 PID: 1 Comm: sh "
    "Tainted: G           O       6.1.0-59-amd64 #1  Debian\n";
constexpr char NewerPart[] =
    "Panic#1 Part1\n<0>[   95.000000] Kernel panic - not syncing: sysrq triggered crash\n"
    "<4>[   95.100000] CPU: 1 PID: 1 Comm: sh Tainted: G           O       6.1.0-59-amd64 #1  "
    "Debian\n<4>[   95.100100] Call Trace:\n<4>[   95.100200]  <TASK>\n"
    "<4>[   95.100300]  panic+0x118/0x2ed\n<4>[   95.100400]  sysrq_handle_crash+0x16/0x20\n"
    "<4>[   95.100500]  write_sysrq_trigger+0x24/0x40\n<4>[   95.100600]  </TASK>\n";

std::vector<uint8_t> Bytes(const std::string &Text) { return {Text.begin(), Text.end()}; }

// An efivarfs file: the attributes, then the data.
std::vector<uint8_t> Variable(const std::string &Data) {
  std::vector<uint8_t> File{0x07, 0, 0, 0};
  File.insert(File.end(), Data.begin(), Data.end());
  return File;
}

// Deflated as efi-pstore deflates, without zlib's header.
std::string Deflated(const std::string &Text) {
  z_stream Stream{};
  EXPECT_EQ(deflateInit2(&Stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string Out(Text.size() + 128, '\0');
  Stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Text.data()));
  Stream.avail_in = static_cast<uInt>(Text.size());
  Stream.next_out = reinterpret_cast<Bytef *>(Out.data());
  Stream.avail_out = static_cast<uInt>(Out.size());
  EXPECT_EQ(deflate(&Stream, Z_FINISH), Z_STREAM_END);
  Out.resize(Stream.total_out);
  deflateEnd(&Stream);
  return Out;
}

class PstoreTest : public ::testing::Test {
 protected:
  PstoreTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    This.Now = [] { return std::chrono::system_clock::from_time_t(BootTime); };
    fs::create_directories(Efivars);
    WriteFile(MachineId, Bytes("0123456789abcdef0123456789abcdef\n"));
  }

  // systemd-pstore's archive of the two parts: joined, and the parts beside.
  void PutArchive() {
    const std::string Folder = Archive + "/" + CrashTime + "01001";
    fs::create_directories(Folder);
    WriteFile(Folder + "/dmesg.txt",
              Bytes(fmt::format("dmesg-efi-{}02001:\n{}dmesg-efi-{}01001:\n{}", CrashTime,
                                OlderPart, CrashTime, NewerPart)));
    WriteFile(Folder + fmt::format("/dmesg-efi-{}01001", CrashTime), Bytes(NewerPart));
    WriteFile(Folder + fmt::format("/dmesg-efi-{}02001", CrashTime), Bytes(OlderPart));
  }

  void PutDisk(const std::vector<uint8_t> &Partition) {
    WriteFile(Disk, GptImageBuilder(512, 8192).Partition(DumpType, 2048, 4095, Partition).Build());
    This.Disks = {Disk};
  }

  PstoreOptions PstoreSettings() const {
    PstoreOptions Pstore;
    Pstore.CrashFolder = Crash;
    Pstore.PstoreFolder = Archive;
    Pstore.EfivarsFolder = Efivars;
    Pstore.PstoreState = Folder / "state/pstore-handled";
    Pstore.Host = {.Tag = "web1", .MachineIdPath = MachineId};
    return Pstore;
  }

  ToolResult Pstore() {
    std::ostringstream Out, Err;
    Output Streams{Out, Err, false, {}};
    const RunResult Result = RunMachineCommand(PstoreSettings(), This, Streams);
    return {Result.ExitCode, Out.str(), Err.str()};
  }

  nlohmann::json Record(const std::string &CrashFolder) {
    return nlohmann::json::parse(ReadText(CrashFolder + "/crash.json"));
  }

  TempDir Folder;
  const std::string Disk = Folder / "disk.img";
  const std::string Crash = Folder / "crash";
  const std::string Archive = Folder / "pstore";
  const std::string Efivars = Folder / "efivars";
  const std::string MachineId = Folder / "machine-id";
  NoVariables Variables;
  Machine This{Variables, Folder / "memmap", {}, 2};
};

TEST_F(PstoreTest, ACrashWithoutDumpGetsAFolderWithItsLogAndWhy) {
  PutArchive();
  PutDisk(std::vector<uint8_t>(PartitionBytes));
  const ToolResult Result = Pstore();
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  // Named by the crash's minute, as collect names a dump's folder.
  const std::string Saved = Crash + "/202612242058";
  ASSERT_EQ(FolderListing(Crash), std::vector<std::string>{"202612242058"}) << Result.Err;
  EXPECT_EQ(FolderListing(Saved), (std::vector<std::string>{"crash.json", "pstore-dmesg.txt"}));
  EXPECT_EQ(ReadText(Saved + "/pstore-dmesg.txt"),
            ReadText(Archive + "/" + CrashTime + "01001/dmesg.txt"));
  const nlohmann::json Json = Record(Saved);
  EXPECT_EQ(Json["HostTag"], "web1");
  EXPECT_EQ(Json["MachineId"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Json["Release"], "6.1.0-59-amd64");
  EXPECT_EQ(Json["ReleaseFrom"], "log");
  EXPECT_EQ(Json["Panic"], "sysrq triggered crash");
  EXPECT_EQ(Json["Taint"], "O");
  EXPECT_EQ(Json["Cpu"], 1);
  EXPECT_EQ(Json["SignatureFrames"], nlohmann::json({"sysrq_handle_crash", "write_sysrq_trigger"}));
  EXPECT_EQ(Json["CrashedAt"], "2026-12-24T20:58:20Z");
  EXPECT_EQ(Json["SavedAt"], "2026-12-24T21:05:30Z");
  EXPECT_EQ(Json["Dump"], nullptr);
  EXPECT_EQ(Json["NoDumpReason"],
            fmt::format("the dump partition '{}': GPT partition 1 at disk offset 0x100000 held no "
                        "dump at this boot: the crash was not armed (rawdump status), or the "
                        "firmware did not dump",
                        Disk));
  EXPECT_EQ(Json["Pstore"]["Source"], fmt::format("systemd-pstore {}01001", CrashTime));
  EXPECT_EQ(Json["Pstore"]["Reason"], "Panic");

  // Placed once: the next boot finds it handled, even with the crash folder emptied.
  fs::remove_all(Saved);
  const ToolResult Again = Pstore();
  EXPECT_EQ(Again.ExitCode, 0) << Again.Err;
  EXPECT_EQ(Again.Err, "");
  EXPECT_EQ(FolderListing(Crash), std::vector<std::string>{});
}

TEST_F(PstoreTest, NothingKeptTouchesNothing) {
  const ToolResult Result = Pstore();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err, "");
  EXPECT_FALSE(fs::exists(Crash));
  EXPECT_FALSE(fs::exists(Folder / "state"));
}

TEST_F(PstoreTest, BesideTheDumpOfTheSameCrash) {
  PutArchive();
  // What collect left of this crash: its record says the same panic at the same moment.
  const std::string Saved = Crash + "/202612242105";
  fs::create_directories(Saved);
  WriteFile(Saved + "/crash.json",
            Bytes(R"({"Format": 1, "HostTag": "web1", "Panic": "sysrq triggered crash",
                      "PanicUptime": "95.000000", "Dump": {"DumpBytes": 4096},
                      "Future": [1, 2]})"));
  // Another crash's dump, with another moment.
  const std::string Other = Crash + "/202612010000";
  fs::create_directories(Other);
  WriteFile(Other + "/crash.json",
            Bytes(R"({"Panic": "sysrq triggered crash", "PanicUptime": "12.000000",
                      "Dump": {"DumpBytes": 4096}})"));
  const ToolResult Result = Pstore();
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(FolderListing(Crash), (std::vector<std::string>{"202612010000", "202612242105"}));
  EXPECT_EQ(FolderListing(Saved), (std::vector<std::string>{"crash.json", "pstore-dmesg.txt"}));
  EXPECT_EQ(FolderListing(Other), std::vector<std::string>{"crash.json"});
  const nlohmann::json Json = Record(Saved);
  EXPECT_EQ(Json["Pstore"]["File"], "pstore-dmesg.txt");
  EXPECT_EQ(Json["Future"], nlohmann::json({1, 2}));
  EXPECT_EQ(Json["Dump"]["DumpBytes"], 4096);
  EXPECT_EQ(Json["CrashedAt"], "2026-12-24T20:58:20Z");
  EXPECT_NE(Result.Err.find("beside the dump"), std::string::npos) << Result.Err;
}

// A dump collect saved before it wrote crash.json: its own log tells its crash.
TEST_F(PstoreTest, BesideADumpSavedWithoutARecord) {
  PutArchive();
  const std::string Saved = Crash + "/202612242105";
  fs::create_directories(Saved);
  WriteFile(Saved + "/rawdump-identity", Bytes("raw image of 0x1000 bytes, CRC-32 0x01020304\n"));
  WriteFile(Saved + "/dump.202612242105", std::vector<uint8_t>(100, 1));
  WriteFile(Saved + "/dmesg.202612242105",
            Bytes("[   90.000000] eth0: link up\n"
                  "[   95.000000] Kernel panic - not syncing: sysrq triggered crash\n"));
  // The same log in a folder that holds no dump (no identity): not a dump's.
  const std::string Stranger = Crash + "/stranger";
  fs::create_directories(Stranger);
  WriteFile(Stranger + "/dmesg.stranger",
            Bytes("[   95.000000] Kernel panic - not syncing: sysrq triggered crash\n"));
  const ToolResult Result = Pstore();
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(FolderListing(Crash), (std::vector<std::string>{"202612242105", "stranger"}));
  EXPECT_EQ(FolderListing(Saved),
            (std::vector<std::string>{"crash.json", "dmesg.202612242105", "dump.202612242105",
                                      "pstore-dmesg.txt", "rawdump-identity"}));
  EXPECT_EQ(FolderListing(Stranger), std::vector<std::string>{"dmesg.stranger"});
  const nlohmann::json Json = Record(Saved);
  EXPECT_EQ(Json["Panic"], "sysrq triggered crash");
  EXPECT_EQ(Json["Log"], "dmesg.202612242105");
  EXPECT_EQ(Json["Dump"]["Identity"], "raw image of 0x1000 bytes, CRC-32 0x01020304\n");
  EXPECT_EQ(Json["Dump"]["DumpBytes"], nullptr);
  EXPECT_EQ(Json["CrashedAt"], "2026-12-24T20:58:20Z");
  EXPECT_EQ(Json["Dump"]["Files"]["dump.202612242105"], 100);
  EXPECT_EQ(Json["NoDumpReason"], nullptr);
  EXPECT_EQ(Json["Pstore"]["File"], "pstore-dmesg.txt");
}

TEST_F(PstoreTest, EfiVariablesJoinedOldestFirstAndAnOopsThatPanickedIsOneCrash) {
  // The panic's parts, one deflated; the oops's own record, whose lines the panic's holds.
  WriteFile(Efivars + fmt::format("/dump-type0-2-1-{}-C-{}", CrashTime, Guid),
            Variable(Deflated(OlderPart)));
  WriteFile(Efivars + fmt::format("/dump-type0-1-1-{}-D-{}", CrashTime, Guid), Variable(NewerPart));
  WriteFile(Efivars + fmt::format("/dump-type0-1-2-{}-D-{}", CrashTime, Guid),
            Variable("Oops#1 Part1\n<4>[   90.000000] eth0: link up\n"));
  // Not efi-pstore's: another vendor's variable, and another record type.
  WriteFile(Efivars + "/dump-type0-1-1-1798145900-D-8be4df61-93ca-11d2-aa0d-00e098032b8c",
            Variable("Panic#1 Part1\nnot ours\n"));
  WriteFile(Efivars + fmt::format("/dump-type3-1-1-{}-D-{}", CrashTime, Guid),
            Variable("console\n"));
  const ToolResult Result = Pstore();
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  const std::string Saved = Crash + "/202612242058";
  ASSERT_EQ(FolderListing(Crash), std::vector<std::string>{"202612242058"}) << Result.Err;
  EXPECT_EQ(ReadText(Saved + "/pstore-dmesg.txt"), std::string(OlderPart) + NewerPart);
  const nlohmann::json Json = Record(Saved);
  EXPECT_EQ(Json["Panic"], "sysrq triggered crash");
  EXPECT_EQ(Json["Pstore"]["Source"], fmt::format("efi variables dump-type0-*-1-{}", CrashTime));
  // No disk with a dump partition at all.
  EXPECT_EQ(Json["NoDumpReason"],
            "no disk has a dump partition, so the firmware had nowhere to dump");
  // efi-pstore's variables are left as they are: the kernel's to erase.
  EXPECT_EQ(FolderListing(Efivars).size(), 5u);
}

struct ReasonCase {
  const char *Name;
  bool Broken;         // the partition holds a dump that does not verify, else none
  bool OopsOnly;       // the log is an oops's that did not panic
  bool OlderToo;       // an older crash's log is archived as well
  const char *Reason;  // of the latest crash
};

void PrintTo(const ReasonCase &Case, std::ostream *Out) { *Out << Case.Name; }

class PstoreReasonTest : public PstoreTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(PstoreReasonTest, SaysWhyThereIsNoDump) {
  const ReasonCase &Case = GetParam();
  std::vector<uint8_t> Image = ImageBuilder().Range(0x100000, 4).Build();
  Image[40] ^= 0xFF;  // in the header its CRC covers
  PutDisk(Case.Broken ? Image : std::vector<uint8_t>(PartitionBytes));
  fs::create_directories(Archive + "/latest");
  WriteFile(Archive + "/latest/dmesg.txt",
            Bytes(Case.OopsOnly ? "Oops#1 Part1\n<4>[ 7.0] Oops: 0000 [#1] SMP\n" : NewerPart));
  WriteFile(Archive + fmt::format("/latest/dmesg-efi-{}01001", CrashTime), Bytes(NewerPart));
  if (Case.OlderToo) {
    fs::create_directories(Archive + "/older");
    WriteFile(Archive + "/older/dmesg.txt",
              Bytes("Panic#1 Part1\n<0>[ 3.0] Kernel panic - not syncing: VFS: Unable to mount "
                    "root fs\n"));
    WriteFile(Archive + "/older/dmesg-efi-179800000001001", Bytes("x"));
  }
  const ToolResult Result = Pstore();
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  const nlohmann::json Json = Record(Crash + "/202612242058");
  EXPECT_NE(Json["NoDumpReason"].get<std::string>().find(Case.Reason), std::string::npos)
      << Json["NoDumpReason"];
  if (Case.OlderToo) {
    // 1798000000: 2026-12-23 04:26:40 UTC.
    EXPECT_EQ(Record(Crash + "/202612230426")["NoDumpReason"],
              "no saved dump holds this crash, and it came before the one this boot follows: "
              "why none was taken was not recorded");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PstoreReasonTest,
    ::testing::Values(ReasonCase{.Name = "EmptyPartition",
                                 .Broken = false,
                                 .OopsOnly = false,
                                 .OlderToo = false,
                                 .Reason = "held no dump at this boot: the crash was not armed"},
                      ReasonCase{.Name = "BrokenDump",
                                 .Broken = true,
                                 .OopsOnly = false,
                                 .OlderToo = false,
                                 .Reason = "holds a dump that does not verify ("},
                      ReasonCase{
                          .Name = "OopsWithoutPanic",
                          .Broken = false,
                          .OopsOnly = true,
                          .OlderToo = false,
                          .Reason = "the kernel logged an oops but did not panic: no dump is taken "
                                    "without a panic"},
                      ReasonCase{.Name = "AnOlderCrashToo",
                                 .Broken = false,
                                 .OopsOnly = false,
                                 .OlderToo = true,
                                 .Reason = "held no dump at this boot"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(PstoreTest, HostileArchiveEntriesArePassedOverTheRestPlaced) {
  PutArchive();
  fs::create_directories(Archive + "/fifo");
  ASSERT_EQ(::mkfifo((Archive + "/fifo/dmesg.txt").c_str(), 0600), 0);
  fs::create_directories(Archive + "/link");
  fs::create_symlink("/etc/shadow", Archive + "/link/dmesg.txt");
  fs::create_directory_symlink(Folder / "elsewhere", Archive + "/folder-link");
  WriteFile(Efivars + fmt::format("/dump-type0-1-1-{}-C-{}", "1798000000", Guid),
            Variable("not deflated"));
  const ToolResult Result = Pstore();
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(FolderListing(Crash), std::vector<std::string>{"202612242058"}) << Result.Err;
  for (const std::string &Said :
       {fmt::format("'{}/fifo/dmesg.txt': not a regular file: passed over", Archive),
        fmt::format("'{}/link/dmesg.txt': a symbolic link, not followed: passed over", Archive),
        fmt::format("'{}/dump-type0-1-1-1798000000-C-{}': its compressed log does not inflate",
                    Efivars, Guid)}) {
    EXPECT_NE(Result.Err.find(Said), std::string::npos) << Said << "\n" << Result.Err;
  }
}

}  // namespace
