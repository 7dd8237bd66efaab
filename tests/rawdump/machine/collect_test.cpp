// collect against disk image files, a crash folder in a temporary folder and
// stand-ins for makedumpfile (shell scripts), with Debian's makedumpfile
// where its own verdict on our core matters.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/loop_device.h"
#include "tests/rawdump/machine/fake_efi_variables.h"
#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"
#include "tests/support/trailer_builder.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/machine/machine_commands.h"

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID DumpType = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
constexpr uint64_t PartitionLba = 2048;
constexpr uint64_t PartitionOffset = PartitionLba * 512;
// 2026-12-24 21:05:30 UTC.
constexpr std::time_t CollectTime = 1798146330;

// What each stand-in first does with collect's checks of its options (-v,
// --check-params): passes them, writing nothing.
#define PASSES_CHECKS "#!/bin/sh\ncase \"$1\" in -v|--check-params) exit 0;; esac\n"
// Writes its arguments, one a line, into its last one, as makedumpfile writes its output there.
constexpr char EchoingMakedumpfile[] =
    PASSES_CHECKS "for Last; do :; done\nprintf '%s\\n' \"$@\" > \"$Last\"\n";
// Leaves half an output behind, as a makedumpfile that runs out of space does.
constexpr char FailingMakedumpfile[] = PASSES_CHECKS
    "for Last; do :; done\necho half > \"$Last\"\necho 'makedumpfile: failed' >&2\n"
    "exit 1\n";

// Waits in its shell for a grandchild, whose pid it leaves beside itself.
constexpr char HangingMakedumpfile[] = PASSES_CHECKS
    "sleep 300 &\necho $! > \"$(dirname \"$0\")/grandchild.new\"\n"
    "mv \"$(dirname \"$0\")/grandchild.new\" \"$(dirname \"$0\")/grandchild\"\nwait\n";

// The process is gone, or a zombie that no one has reaped yet.
bool Ended(pid_t Process) {
  for (int Try = 0; Try < 100; ++Try) {
    std::ifstream Stat(fmt::format("/proc/{}/stat", Process));
    std::string Line;
    if (!std::getline(Stat, Line) || Line.find(") Z ") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<uint8_t> DumpImageBytes(uint64_t OsData = 0x1234) {
  return ImageBuilder().OsData(OsData).Range(0x100000, 16).Range(0x400000, 4).Context(2).Build();
}

std::vector<uint8_t> Text(const std::string &Lines) { return {Lines.begin(), Lines.end()}; }

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Lines;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) {
    Lines.push_back(Line);
  }
  return Lines;
}

class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    This.Disks = {Disk};
    This.Now = [] { return std::chrono::system_clock::from_time_t(CollectTime); };
    This.FreeBytes = [this](const std::string &) { return Free; };
    This.Makedumpfile = Script("makedumpfile", EchoingMakedumpfile);
    PutDump(DumpImageBytes());
  }

  std::string Script(const std::string &Name, const std::string &Body) {
    std::string Path = Folder / Name;
    WriteFile(Path, Text(Body));
    fs::permissions(Path, fs::perms::owner_all);
    return Path;
  }

  void PutDump(const std::vector<uint8_t> &Image) {
    WriteFile(Disk, GptImageBuilder(512, 8192)
                        .Partition(LinuxFilesystemTypeGuid, 100, 199)
                        .Partition(DumpType, PartitionLba, PartitionLba + 2047, Image)
                        .Build());
  }

  std::vector<uint8_t> HeaderOnDisk() {
    const auto Bytes = ReadFile(Disk);
    return {Bytes.begin() + PartitionOffset, Bytes.begin() + PartitionOffset + 8};
  }

  ToolResult Collect() { return Collect(CollectSettings()); }

  ToolResult Collect(const CollectOptions &Options) {
    std::ostringstream Out, Err;
    Output Streams{Out, Err, false, {}};
    const RunResult Result = RunMachineCommand(Options, This, Streams);
    return {Result.ExitCode, Out.str(), Err.str()};
  }

  CollectOptions CollectSettings() const {
    CollectOptions Collect;
    Collect.CrashFolder = Crash;
    // The disk is a file here, standing in for a device.
    Collect.ClearFile = true;
    return Collect;
  }

  TempDir Folder;
  const std::string Disk = Folder / "disk.img";
  const std::string Crash = Folder / "crash";
  const std::string Saved = Crash + "/202612242105";
  const std::vector<uint8_t> Signature = Text("Raw_Dmp!");
  uint64_t Free = 1ull << 40;
  NoVariables Variables;
  Machine This{Variables, Folder / "memmap", {}, 2};
};

TEST_F(CollectTest, SavesTheFilteredDumpAndTheLogThenClearsTheHeader) {
  CollectOptions Settings = CollectSettings();
  // Words, never a shell's: the ; reaches makedumpfile as it is, and runs nothing.
  Settings.MakedumpfileOptions = " -c\t-d 31  --message-level 1;touch${IFS}ran ";
  const ToolResult Result = Collect(Settings);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Out, "");
  EXPECT_EQ(FolderListing(Crash), std::vector<std::string>{"202612242105"}) << Result.Err;
  EXPECT_EQ(FolderListing(Saved),
            (std::vector<std::string>{"crash.json", "dmesg.202612242105", "dump.202612242105",
                                      "rawdump-identity"}));
  const auto Dump = Lines(ReadText(Saved + "/dump.202612242105"));
  ASSERT_EQ(Dump.size(), 7u);
  EXPECT_EQ(std::vector(Dump.begin(), Dump.begin() + 5),
            (std::vector<std::string>{"-c", "-d", "31", "--message-level", "1;touch${IFS}ran"}));
  // Written in a hidden folder of the crash folder, which then takes the stamp's name.
  const fs::path Core = Dump[5], Made = Dump[6];
  EXPECT_EQ(Core.filename(), "vmcore.202612242105");
  EXPECT_EQ(Made.filename(), "dump.202612242105");
  EXPECT_EQ(Core.parent_path(), Made.parent_path());
  EXPECT_EQ(Core.parent_path().parent_path(), Crash);
  EXPECT_TRUE(Core.parent_path().filename().string().starts_with(".202612242105.")) << Core;
  EXPECT_FALSE(fs::exists(Folder / "ran"));
  EXPECT_FALSE(fs::exists("ran"));
  const auto Dmesg = Lines(ReadText(Saved + "/dmesg.202612242105"));
  ASSERT_EQ(Dmesg.size(), 3u);
  EXPECT_EQ(Dmesg[0], "--dump-dmesg");
  EXPECT_EQ(Dmesg[1], Core.string());
  EXPECT_EQ(fs::path(Dmesg[2]).filename(), "dmesg.202612242105");
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
  // A dump is no one else's to read.
  EXPECT_EQ(fs::status(Saved).permissions(), fs::perms::owner_all);
  for (const std::string &Step :
       std::vector<std::string>{"a complete dump of ", "wrote the ELF core vmcore.202612242105",
                                fmt::format("saved in '{}'", Saved),
                                "cleared the dump header at disk offset 0x100000"}) {
    EXPECT_NE(Result.Err.find(Step), std::string::npos) << Step << "\n" << Result.Err;
  }
}

// A reset right after collect must find the dump on the partition or whole
// in the crash folder: makedumpfile syncs nothing of its own, so collect
// makes every file it saved, their folder and the crash folder durable while
// the header is still there, and the header is cleared only after that.
TEST_F(CollectTest, EverythingSavedIsDurableBeforeTheHeaderIsCleared) {
  struct Synced {
    std::string Path;
    std::vector<uint8_t> Header;  // on the partition at the time
  };
  std::vector<Synced> Syncs;
  This.Sync = [&](const std::string &Path) {
    SyncPath(Path);
    Syncs.push_back({Path, HeaderOnDisk()});
  };
  const ToolResult Result = Collect();
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  ASSERT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
  std::vector<std::string> Before;  // names of what was synced while the dump was still there
  for (const Synced &Sync : Syncs) {
    if (Sync.Header == Signature) {
      Before.push_back(fs::path(Sync.Path).filename().string());
    }
  }
  const auto Pending = std::find_if(Before.begin(), Before.end(), [](const std::string &Name) {
    return Name.starts_with(".202612242105.rawdump-");
  });
  ASSERT_NE(Pending, Before.end()) << fmt::format("{}", fmt::join(Before, " "));
  // Its files first, then it and the crash folder; after the rename, the
  // renamed folder (FAT writes its entry then), the crash folder and its own.
  EXPECT_EQ(std::vector(Before.begin(), Pending),
            (std::vector<std::string>{"crash.json", "dmesg.202612242105", "dump.202612242105",
                                      "rawdump-identity"}));
  EXPECT_EQ(std::vector(Pending + 1, Before.end()),
            (std::vector<std::string>{"crash", "202612242105", "crash",
                                      fs::path(Crash).parent_path().filename()}));
}

// makedumpfile reads a Linux dump only through its VMCOREINFO: the core
// collect hands it carries the note (here the one at OsData), and collect
// says where it came from.
TEST_F(CollectTest, TheCoreCarriesTheKernelsVmcoreinfo) {
  const std::string Text = "OSRELEASE=6.1.0-test-amd64\nPAGESIZE=4096\n";
  std::string Note(12, '\0');
  const uint32_t Header[3] = {11, static_cast<uint32_t>(Text.size()), 0};
  std::memcpy(Note.data(), Header, sizeof(Header));
  Note += std::string("VMCOREINFO\0\0", 12) + Text;
  auto Image = DumpImageBytes(0x400000);
  PokePhysical(Image, 0x400000, Note);
  PutDump(Image);
  // Lists the notes of the core, its next-to-last argument, into its last.
  This.Makedumpfile =
      Script("makedumpfile",
             fmt::format(PASSES_CHECKS "for Last; do :; done\n"
                                       "Core=$(printf '%s\\n' \"$@\" | tail -n 2 | head -n 1)\n"
                                       "{} -n \"$Core\" > \"$Last\"\n",
                         READELF_PATH));
  const ToolResult Result = Collect();
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Err.find(fmt::format(
                "rawdump: '{}': GPT partition 2 at disk offset 0x100000: VMCOREINFO of Linux "
                "6.1.0-test-amd64 from the note at OsData 0x400000 (not checked against memory: ",
                Disk)),
            std::string::npos)
      << Result.Err;
  const std::string Notes = ReadText(Saved + "/dump.202612242105");
  EXPECT_NE(Notes.find("VMCOREINFO           0x00000029\tUnknown note type: (0x00000000)"),
            std::string::npos)
      << Notes;
}

TEST_F(CollectTest, NoDumpExitsQuietlyAndMakesNothing) {
  PutDump(std::vector<uint8_t>(4096));
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Out + Result.Err, "");
  EXPECT_FALSE(fs::exists(Crash));

  // A named partition without a dump is no different.
  CollectOptions Named = CollectSettings();
  Named.Device.Path = Disk;
  EXPECT_EQ(Collect(Named).ExitCode, 0);
  EXPECT_FALSE(fs::exists(Crash));
}

TEST_F(CollectTest, ABrokenDumpIsLeftOnThePartition) {
  auto Image = DumpImageBytes();
  Poke<uint32_t>(Image, 12, 7);  // the header's Flags
  PutDump(Image);
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Err.find(
                fmt::format("rawdump: '{}': GPT partition 2 at disk offset 0x100000: ", Disk)),
            std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find("the dump is broken: not collected"), std::string::npos) << Result.Err;
  EXPECT_FALSE(fs::exists(Crash));
  EXPECT_EQ(HeaderOnDisk(), Signature);
}

TEST_F(CollectTest, TooLittleSpaceSavesNothingAndSaysHowMuchIsNeeded) {
  Free = 4096;
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Err.find("saving this dump needs up to "), std::string::npos) << Result.Err;
  EXPECT_NE(Result.Err.find("and only 4096 bytes (0.0 MiB) are free: nothing saved"),
            std::string::npos)
      << Result.Err;
  EXPECT_EQ(FolderListing(Crash), std::vector<std::string>{});
  EXPECT_EQ(HeaderOnDisk(), Signature);
}

// What the space check asks for covers what is saved when makedumpfile
// cannot shrink it: the raw image and the whole ELF core.
TEST_F(CollectTest, TheSpaceAskedForCoversTheRawImageAndTheCore) {
  This.Makedumpfile = Folder / "not-installed";
  CollectOptions Settings = CollectSettings();
  Settings.KeepRaw = true;
  const ToolResult Result = Collect(Settings);
  EXPECT_EQ(Result.ExitCode, 4) << Result.Err;
  const size_t At = Result.Err.find("up to ");
  ASSERT_NE(At, std::string::npos) << Result.Err;
  const uint64_t Asked = std::stoull(Result.Err.substr(At + 6));
  EXPECT_EQ(ReadFile(Saved + "/raw.202612242105"), DumpImageBytes());
  const uint64_t Used =
      fs::file_size(Saved + "/raw.202612242105") + fs::file_size(Saved + "/vmcore.202612242105");
  EXPECT_GE(Asked, Used);
}

TEST_F(CollectTest, TheKeptRawImageKeepsTheTrailerOfTheDumpBootsMap) {
  const auto Image = WithTrailer(DumpImageBytes(), {{4, 0x100000, 16}, {7, 0x400000, 4}});
  PutDump(Image);
  This.Makedumpfile = Folder / "not-installed";
  CollectOptions Settings = CollectSettings();
  Settings.KeepRaw = true;
  const ToolResult Result = Collect(Settings);
  EXPECT_EQ(Result.ExitCode, 4) << Result.Err;
  EXPECT_EQ(ReadFile(Saved + "/raw.202612242105"), Image);
}

// Once collected, the partition holds no dump, and check --from-dump reads
// the dump boot's map that collect kept beside the dump: from that file, or
// from the crash folder when the disk is named, as the README's order does.
TEST_F(CollectTest, CheckFromDumpReadsTheMapCollectKept) {
  auto Image =
      WithTrailer(DumpImageBytes(), {{7, 0x0, 0x100}, {4, 0x100000, 16}, {7, 0x110000, 0x7000}});
  PutDump(Image);
  const auto Propose = [](ByteSource &Input, const std::string &Path, const std::string &Crash) {
    CheckFromDumpOptions Check;
    Check.CrashFolder = Crash;
    return RunTool(Input, Check, {.Path = Path});
  };
  MemorySource Original(Image);
  const ToolResult Expected = Propose(Original, "dump.img", Crash);
  ASSERT_EQ(Expected.ExitCode, 0) << Expected.Err;
  ASSERT_EQ(Expected.Out, "memmap=3M$0x100000\n");

  ASSERT_EQ(Collect().ExitCode, 0);
  EXPECT_EQ(
      FolderListing(Saved),
      (std::vector<std::string>{"crash.json", "dmesg.202612242105", "dump-boot-map.202612242105",
                                "dump.202612242105", "rawdump-identity"}));
  const std::string Kept = Saved + "/dump-boot-map.202612242105";
  FileSource KeptFile(Kept, FileSource::Access::ReadOnly);
  EXPECT_EQ(Propose(KeptFile, Kept, Crash).Out, Expected.Out);

  FileSource Cleared(Disk, FileSource::Access::ReadOnly);
  const ToolResult FromDisk = Propose(Cleared, Disk, Crash);
  EXPECT_EQ(FromDisk.ExitCode, 0) << FromDisk.Err;
  EXPECT_EQ(FromDisk.Out, Expected.Out);
  EXPECT_NE(FromDisk.Err.find(fmt::format(
                "the dump was collected, so the map collect kept is read instead: '{}'", Kept)),
            std::string::npos)
      << FromDisk.Err;

  const ToolResult Nowhere = Propose(Cleared, Disk, Folder / "elsewhere");
  EXPECT_EQ(Nowhere.ExitCode, 3);
  EXPECT_EQ(Nowhere.Out, "");
  EXPECT_NE(Nowhere.Err.find(fmt::format("and '{}' holds no dump-boot-map.<stamp> that collect "
                                         "keeps beside a dump it saved (--crash-dir DIR)",
                                         Folder / "elsewhere")),
            std::string::npos)
      << Nowhere.Err;
}

TEST_F(CollectTest, WithoutMakedumpfileTheElfCoreIsKept) {
  This.Makedumpfile = "rawdump-test-no-such-makedumpfile";
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 4) << Result.Err;
  EXPECT_EQ(FolderListing(Saved),
            (std::vector<std::string>{"crash.json", "rawdump-identity", "vmcore.202612242105"}));
  // The core is to-elf's, byte for byte.
  auto Image = DumpImageBytes();
  ToElfOptions ToElf = TestToElf();
  ToElf.CorePath = Folder / "to-elf.core";
  ASSERT_EQ(RunTool(Image, ToElf).ExitCode, 0);
  EXPECT_EQ(ReadFile(Saved + "/vmcore.202612242105"), ReadFile(ToElf.CorePath));
  EXPECT_NE(Result.Err.find("rawdump-test-no-such-makedumpfile for dump.202612242105 not found on "
                            "PATH: kept the ELF core vmcore.202612242105 in place of "
                            "dump.202612242105"),
            std::string::npos)
      << Result.Err;
  // Said once: the log is not tried without the program.
  EXPECT_EQ(Result.Err.find("dmesg."), std::string::npos) << Result.Err;
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
}

TEST_F(CollectTest, AFailingMakedumpfileLeavesTheCoreAndNoHalfDump) {
  This.Makedumpfile = Script("failing-makedumpfile", FailingMakedumpfile);
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 4) << Result.Err;
  EXPECT_EQ(FolderListing(Saved),
            (std::vector<std::string>{"crash.json", "rawdump-identity", "vmcore.202612242105"}));
  EXPECT_NE(Result.Err.find("failing-makedumpfile for dump.202612242105 exited with status 1; "),
            std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find("for dmesg.202612242105 exited with status 1"), std::string::npos)
      << Result.Err;
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
}

// Debian's makedumpfile refuses a core without the kernel's VMCOREINFO,
// as the fixture's is: collect keeps the core rather than lose the dump.
TEST_F(CollectTest, DebiansMakedumpfileRefusingTheCoreKeepsIt) {
  ASSERT_TRUE(fs::exists("/usr/bin/makedumpfile")) << "scripts/setup installs makedumpfile";
  This.Makedumpfile = "/usr/bin/makedumpfile";
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 4) << Result.Err;
  EXPECT_EQ(FolderListing(Saved),
            (std::vector<std::string>{"crash.json", "rawdump-identity", "vmcore.202612242105"}));
  EXPECT_NE(Result.Err.find("/usr/bin/makedumpfile for dump.202612242105 exited with status 1"),
            std::string::npos)
      << Result.Err;
}

// A makedumpfile that hangs (its input unreadable, say) is killed with its
// whole group at its bound; collect did not finish, so the dump stays.
TEST_F(CollectTest, AMakedumpfilePastItsBoundIsKilledAndTheDumpStays) {
  This.Makedumpfile = Script("makedumpfile", HangingMakedumpfile);
  CollectOptions Settings = CollectSettings();
  Settings.MakedumpfileTimeBound = std::chrono::seconds(1);
  const ToolResult Result = Collect(Settings);
  EXPECT_EQ(Result.ExitCode, 1) << Result.Err;
  EXPECT_NE(Result.Err.find("for dump.202612242105 ran longer than its bound of 1 s and was killed "
                            "(--makedumpfile-timeout): nothing saved, the dump stays on the "
                            "partition"),
            std::string::npos)
      << Result.Err;
  EXPECT_EQ(HeaderOnDisk(), Signature);
  EXPECT_EQ(FolderListing(Crash), std::vector<std::string>{});
  EXPECT_TRUE(Ended(std::stoi(ReadText(Folder / "grandchild"))));
}

// systemd stopping the service, or Ctrl-C: makedumpfile and what it started
// go with rawdump, which dies of the signal with nothing published.
TEST_F(CollectTest, AnInterruptEndsMakedumpfileAndLeavesTheDump) {
  fs::create_directory(Folder / "bin");
  Script("bin/makedumpfile", HangingMakedumpfile);
  const ProgramResult Result = RunProgram(fmt::format(
      "PATH='{}':\"$PATH\" '{}' collect '{}' --crash-dir '{}' & R=$!; "
      "while [ ! -e '{}' ]; do sleep 0.05; done; kill -TERM $R; wait $R; echo \"exit $?\"",
      Folder / "bin", RAWDUMP_PATH, Disk, Crash, Folder / "bin/grandchild"));
  EXPECT_NE(Result.Output.find("exit 143"), std::string::npos) << Result.Output;
  EXPECT_EQ(HeaderOnDisk(), Signature);
  EXPECT_EQ(FolderListing(Crash), std::vector<std::string>{});
  EXPECT_TRUE(Ended(std::stoi(ReadText(Folder / "bin/grandchild"))));
}

// Where the dump cannot be read in place (a file here), the identity is
// taken as the core is written: it is still the CRC-32 of every byte.
TEST_F(CollectTest, TheIdentityIsTheCrcOfTheWholeImage) {
  const auto Image = DumpImageBytes();
  ASSERT_EQ(Collect().ExitCode, 0);
  const uint64_t DumpSize = Image.size() - 0;
  const uLong Crc = crc32(crc32(0, nullptr, 0), Image.data(), static_cast<uInt>(Image.size()));
  EXPECT_EQ(ReadText(Saved + "/rawdump-identity"),
            fmt::format("raw image of {:#x} bytes, CRC-32 {:#010x}\n", DumpSize, Crc));
}

// --temp-dir takes the core, whose room is asked there, not in the crash
// folder, which gets makedumpfile's dump alone.
TEST_F(CollectTest, TheCoreGoesToTheTemporaryFolder) {
  const std::string Temporary = Folder / "scratch";
  fs::create_directory(Temporary);
  CollectOptions Settings = CollectSettings();
  Settings.TemporaryFolder = Temporary;
  std::vector<std::string> Asked;
  This.FreeBytes = [&](const std::string &Where) {
    Asked.push_back(Where);
    return Free;
  };
  const ToolResult Result = Collect(Settings);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  const auto Dump = Lines(ReadText(Saved + "/dump.202612242105"));
  ASSERT_GE(Dump.size(), 2u);
  EXPECT_EQ(fs::path(Dump[Dump.size() - 2]).parent_path(), Temporary);
  EXPECT_EQ(FolderListing(Temporary), std::vector<std::string>{});
  EXPECT_EQ(Asked, std::vector<std::string>{Temporary});

  // Kept in place of a dump that makedumpfile could not make, in the dump's folder.
  PutDump(DumpImageBytes(0x5678));
  This.Makedumpfile = Script("failing-makedumpfile", FailingMakedumpfile);
  const ToolResult Failed = Collect(Settings);
  EXPECT_EQ(Failed.ExitCode, 4) << Failed.Err;
  EXPECT_EQ(FolderListing(Crash + "/202612242105-2"),
            (std::vector<std::string>{"crash.json", "rawdump-identity", "vmcore.202612242105-2"}));
  EXPECT_EQ(FolderListing(Temporary), std::vector<std::string>{});

  Free = 4096;
  PutDump(DumpImageBytes(0x9abc));
  const ToolResult Full = Collect(Settings);
  EXPECT_EQ(Full.ExitCode, 1);
  EXPECT_NE(Full.Err.find(fmt::format("in '{}' for the ELF core, and only 4096 bytes", Temporary)),
            std::string::npos)
      << Full.Err;
  EXPECT_EQ(HeaderOnDisk(), Signature);
}

// This machine's kernel has no device-mapper: collect from a block device
// says why it cannot read in place, and saves through a file as before.
TEST_F(CollectTest, WithoutDeviceMapperTheCoreIsWrittenAsAFile) {
  auto Device = LoopDevice::Attach(Disk);
  if (!Device) {
    GTEST_SKIP() << "this machine makes no loop devices (losetup needs root and the kernel's "
                    "loop support)";
  }
  if (ReadText("/proc/misc").find("device-mapper") != std::string::npos) {
    GTEST_SKIP() << "this machine has device-mapper: the view is tested in the Linux guest";
  }
  This.Disks = {Device->Path()};
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Err.find("cannot read the dump in place: device-mapper is not usable"),
            std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find(": writing the ELF core as a file instead"), std::string::npos)
      << Result.Err;
  EXPECT_EQ(FolderListing(Saved),
            (std::vector<std::string>{"crash.json", "dmesg.202612242105", "dump.202612242105",
                                      "rawdump-identity"}));
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
}

// Options that Debian's makedumpfile ignores (-z: its build has no zstd) or
// rejects are refused before the dump is touched, with the reason.
TEST_F(CollectTest, OptionsTheInstalledMakedumpfileIgnoresOrRejectsAreRefused) {
  ASSERT_TRUE(fs::exists("/usr/bin/makedumpfile")) << "scripts/setup installs makedumpfile";
  This.Makedumpfile = "/usr/bin/makedumpfile";
  struct Case {
    std::string Options;
    std::string Reason;
  };
  for (const Case &Case : std::vector<Case>{
           {.Options = "-z -d 31",
    .Reason = "the makedumpfile options '-z -d 31': -z asks for zstd, which "
              "/usr/bin/makedumpfile says is disabled in its build, so it would ignore "
              "-z and write the dump uncompressed"},
           {.Options = "-pd 31", .Reason = "-p asks for snappy, which /usr/bin/makedumpfile"},
           {.Options = "-c -d 99",
           .Reason = "/usr/bin/makedumpfile --check-params refuses them (Dump_level(99) is "
                     "invalid.)"},
           {.Options = "-c --no-such-option",
           .Reason = "--check-params refuses them (/usr/bin/makedumpfile: unrecognized option "
                     "'--no-such-option'"},
       }) {
    SCOPED_TRACE(Case.Options);
    CollectOptions Settings = CollectSettings();
    Settings.MakedumpfileOptions = Case.Options;
    const ToolResult Result = Collect(Settings);
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Result.Err;
    EXPECT_NE(Result.Err.find("nothing collected, the dump stays on the partition"),
              std::string::npos)
        << Result.Err;
    EXPECT_FALSE(fs::exists(Crash));
    EXPECT_EQ(HeaderOnDisk(), Signature);
  }
}

TEST_F(CollectTest, ASecondCollectOfTheSameDumpMakesNothingNew) {
  ASSERT_EQ(Collect().ExitCode, 0);
  const auto First = FolderListing(Saved);
  // As if the first collect had died before it cleared the header.
  PutDump(DumpImageBytes());
  This.Now = [] { return std::chrono::system_clock::from_time_t(CollectTime + 3600); };
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(FolderListing(Crash), std::vector<std::string>{"202612242105"});
  EXPECT_EQ(FolderListing(Saved), First);
  EXPECT_NE(Result.Err.find(fmt::format("this dump is saved already in '{}'", Saved)),
            std::string::npos)
      << Result.Err;
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
  // Once cleared, there is nothing left to collect.
  const ToolResult Third = Collect();
  EXPECT_EQ(Third.ExitCode, 0);
  EXPECT_EQ(Third.Err, "");
}

// Two crashes armed without registers give the same header, section table
// and records: only the memory tells them apart.
TEST_F(CollectTest, AnotherDumpInTheSameMinuteGetsAFolderOfItsOwn) {
  ASSERT_EQ(Collect().ExitCode, 0);
  auto Image = DumpImageBytes();
  Image[Image.size() - size_t{2} * 1232 - 100] ^= 0xFF;  // a byte of the last range's memory
  PutDump(Image);
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(FolderListing(Crash), (std::vector<std::string>{"202612242105", "202612242105-2"}));
  EXPECT_EQ(FolderListing(Crash + "/202612242105-2"),
            (std::vector<std::string>{"crash.json", "dmesg.202612242105-2", "dump.202612242105-2",
                                      "rawdump-identity"}));
  EXPECT_NE(ReadText(Saved + "/rawdump-identity"),
            ReadText(Crash + "/202612242105-2/rawdump-identity"));
}

// As the boot service runs it: makedumpfile found on PATH, stdout left empty.
TEST_F(CollectTest, TheToolFindsMakedumpfileOnPath) {
  fs::create_directory(Folder / "bin");
  Script("bin/makedumpfile", EchoingMakedumpfile);
  const ProgramResult Result = RunProgram(
      fmt::format("{{ PATH='{}':\"$PATH\" '{}' collect '{}' --clear-file --crash-dir '{}' "
                  ">'{}'; }}",
                  Folder / "bin", RAWDUMP_PATH, Disk, Crash, Folder / "stdout"));
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_EQ(ReadText(Folder / "stdout"), "");
  EXPECT_NE(Result.Output.find("with makedumpfile -c -d 31 "), std::string::npos) << Result.Output;
  const auto Made = FolderListing(Crash);
  ASSERT_EQ(Made.size(), 1u);
  EXPECT_EQ(Made[0].size(), 12u) << Made[0];
  EXPECT_EQ(FolderListing(Crash + "/" + Made[0]),
            (std::vector<std::string>{"crash.json", "dmesg." + Made[0], "dump." + Made[0],
                                      "rawdump-identity"}));
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
}

// A collect cut short leaves its hidden folder, whose dump is still on the
// partition: the next one takes its space back, and leaves alone what is not its own.
TEST_F(CollectTest, WhatACollectCutShortLeftIsRemoved) {
  for (const std::string Name :
       {".202612232359.rawdump-AbC123", ".202612232359-2.rawdump-xyzXYZ", ".keep.rawdump-AbC123",
        ".202612232359.rawdump-AbC123x", "202612232359"}) {
    fs::create_directories(Crash + "/" + Name);
    WriteFile(Crash + "/" + Name + "/vmcore.202612232359", Text("core"));
  }
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(FolderListing(Crash),
            (std::vector<std::string>{".202612232359.rawdump-AbC123x", ".keep.rawdump-AbC123",
                                      "202612232359", "202612242105"}));
  EXPECT_NE(Result.Err.find(fmt::format(
                "removed '{}/.202612232359.rawdump-AbC123', left by a collect cut short", Crash)),
            std::string::npos)
      << Result.Err;
}

// A FIFO in the crash folder hung collect for good, a link to /dev/zero
// grew it until it ran out of memory: both are passed over, and named.
TEST_F(CollectTest, WhatIsNotAnIdentityFileInTheCrashFolderIsPassedOver) {
  fs::create_directories(Crash + "/a");
  ASSERT_EQ(::mkfifo((Crash + "/a/rawdump-identity").c_str(), 0600), 0);
  fs::create_directories(Crash + "/b");
  fs::create_symlink("/dev/zero", Crash + "/b/rawdump-identity");
  const ToolResult Result = Collect();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_TRUE(fs::exists(Saved + "/dump.202612242105")) << Result.Err;
  for (const std::string &Said :
       {fmt::format("rawdump: '{}/a/rawdump-identity' is not a regular file: passed over\n", Crash),
        fmt::format("rawdump: '{}/b/rawdump-identity' is a link, not a regular file: passed "
                    "over\n",
                    Crash)}) {
    EXPECT_NE(Result.Err.find(Said), std::string::npos) << Result.Err;
  }
}

// A file is most often a copy a user keeps: collect saves its dump, and
// clears its header only when told to.
TEST_F(CollectTest, AFilesHeaderIsClearedOnlyWhenAskedTo) {
  CollectOptions Settings = CollectSettings();
  Settings.ClearFile = false;
  const ToolResult Result = Collect(Settings);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_TRUE(fs::exists(Saved + "/dump.202612242105")) << Result.Err;
  EXPECT_EQ(HeaderOnDisk(), Signature);
  EXPECT_NE(Result.Err.find(fmt::format("rawdump: '{}': GPT partition 2 at disk offset 0x100000: a "
                                        "file, not a device: its dump header is left as it is "
                                        "(--clear-file clears it)\n",
                                        Disk)),
            std::string::npos)
      << Result.Err;
}

// What is named is what the user meant: a path that is not there, or a
// partition that is not a dump partition, is an error that names it.
TEST_F(CollectTest, ANamedDiskOrPartitionThatHoldsNoDumpPartitionIsAnError) {
  struct Case {
    std::string Path;
    std::optional<uint32_t> Partition;
    std::string Said;
  };
  for (const Case &Case : std::vector<Case>{
           {.Path = Folder / "nonexistent",
    .Said = fmt::format("rawdump: '{}': cannot open: No such file or directory\n",
                        Folder / "nonexistent")},
           {.Path = Disk,
           .Partition = 1,
           .Said = fmt::format("rawdump: '{}': GPT partition 1 is of type "
                               "0FC63DAF-8483-4772-8E79-3D69D8477DE4, not a dump partition: "
                               "nothing collected\n",
                               Disk)},
       }) {
    SCOPED_TRACE(Case.Said);
    CollectOptions Named = CollectSettings();
    Named.Device = {.Path = Case.Path, .Partition = Case.Partition};
    const ToolResult Result = Collect(Named);
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_EQ(Result.Err, Case.Said);
    EXPECT_FALSE(fs::exists(Crash));
  }
}

// Two collects 0.3 s apart saved one dump twice: the second read the header
// before the first cleared it. Now the second waits for the disk and finds
// nothing left to collect.
TEST_F(CollectTest, TwoCollectsAtOnceSaveTheDumpOnce) {
  fs::create_directory(Folder / "bin");
  // Slow enough that the second collect starts while the first runs it.
  Script("bin/makedumpfile", std::string(PASSES_CHECKS) + "sleep 1\n" +
                                 (EchoingMakedumpfile + std::strlen(PASSES_CHECKS)));
  const std::string Collect = fmt::format(
      "PATH='{}':\"$PATH\" '{}' collect '{}' --clear-file "
      "--crash-dir '{}'",
      Folder / "bin", RAWDUMP_PATH, Disk, Crash);
  const ProgramResult Result =
      RunProgram(fmt::format("{{ {} > '{}' 2>&1 & sleep 0.3; {} > '{}' 2>&1; wait; }}", Collect,
                             Folder / "first", Collect, Folder / "second"));
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  const std::string First = ReadText(Folder / "first"), Second = ReadText(Folder / "second");
  EXPECT_EQ(FolderListing(Crash).size(), 1u) << First << Second;
  // Whichever reached the lock second waited, then found nothing to collect.
  const std::string Waited = fmt::format(
      "rawdump: '{}': waiting for the disk: another rawdump (or a partitioning tool) holds its "
      "lock\n",
      Disk);
  EXPECT_TRUE(First == Waited || Second == Waited) << First << Second;
  EXPECT_EQ(HeaderOnDisk(), std::vector<uint8_t>(8));
}

// A clear --wipe during a collect gave "saved" for an all-zero core: the
// wipe now waits until the collect is done with the dump.
TEST_F(CollectTest, AWipeWaitsForTheCollectToFinish) {
  fs::create_directory(Folder / "bin");
  // Says when it runs, and when it is done, with the collect's input.
  Script("bin/makedumpfile",
         fmt::format("{}touch '{}'; sleep 1; touch '{}'\n{}", PASSES_CHECKS, Folder / "running",
                     Folder / "done", EchoingMakedumpfile + std::strlen(PASSES_CHECKS)));
  const ProgramResult Result = RunProgram(fmt::format(
      "{{ PATH='{}':\"$PATH\" '{}' collect '{}' --clear-file --crash-dir '{}' > '{}' 2>&1 & "
      "while [ ! -e '{}' ]; do sleep 0.05; done; '{}' clear --wipe --yes '{}'; "
      "[ -e '{}' ] && echo the collect was done first; wait; }}",
      Folder / "bin", RAWDUMP_PATH, Disk, Crash, Folder / "collect", Folder / "running",
      RAWDUMP_PATH, Disk, Folder / "done"));
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  EXPECT_NE(Result.Output.find("waiting for the disk"), std::string::npos) << Result.Output;
  EXPECT_NE(Result.Output.find("the collect was done first"), std::string::npos) << Result.Output;
  EXPECT_NE(ReadText(Folder / "collect").find("saved in"), std::string::npos)
      << ReadText(Folder / "collect");
}

TEST_F(CollectTest, ADiskThatCannotBeReadIsPassedOver) {
  This.Disks = {Folder / "missing", Disk};
  EXPECT_EQ(Collect().ExitCode, 0);
  EXPECT_TRUE(fs::exists(Saved + "/dump.202612242105"));

  This.Disks = {Folder / "missing"};
  const ToolResult None = Collect();
  EXPECT_EQ(None.ExitCode, 0);
  EXPECT_EQ(None.Err, "rawdump: no dump partition on any disk: nothing to collect\n");

  // A disk named is one the user expects to read.
  CollectOptions Named = CollectSettings();
  Named.Device.Path = Folder / "missing";
  const ToolResult Missing = Collect(Named);
  EXPECT_EQ(Missing.ExitCode, 1);
  EXPECT_NE(Missing.Err.find("No such file or directory"), std::string::npos) << Missing.Err;
}

}  // namespace
