// status --all against a machine laid out in a folder: efivarfs, sysfs,
// procfs, /dev/disk/by-partuuid, mountinfo, the service's settings and
// record, a disk image, a crash folder. A machine ready in every respect,
// then one thing at a time undone.
#include "tools/rawdump/machine/readiness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/machine/fake_efi_variables.h"
#include "tests/rawdump/test_support.h"
#include "tools/rawdump/machine/firmware_side.h"

namespace {

constexpr EFI_GUID DumpType = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
constexpr uint64_t MiB = 1 << 20;
constexpr char GlobalGuid[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// Written in the UEFI byte order: the first three fields little-endian.
constexpr uint8_t EspGuidBytes[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                                      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr char EspGuidText[] = "12345678-9abc-def0-1122-334455667788";

void Put(std::vector<uint8_t> &Bytes, uint64_t Value, int Width) {
  for (int Byte = 0; Byte < Width; ++Byte) {
    Bytes.push_back(static_cast<uint8_t>(Value >> (8 * Byte)));
  }
}

void PutUtf16(std::vector<uint8_t> &Bytes, const std::string &Text) {
  for (const char Letter : Text) {
    Put(Bytes, static_cast<uint8_t>(Letter), 2);
  }
  Put(Bytes, 0, 2);
}

// An EFI_LOAD_OPTION as the UEFI specification lays it out: a hard-drive
// node of a GPT partition, a file path node, the end node.
std::vector<uint8_t> LoadOptionBytes(bool Active, const std::string &Description,
                                     const std::string &File) {
  std::vector<uint8_t> Path;
  Put(Path, 0x04, 1);  // media
  Put(Path, 0x01, 1);  // hard drive
  Put(Path, 42, 2);
  Put(Path, 1, 4);       // partition number
  Put(Path, 2048, 8);    // start
  Put(Path, 204800, 8);  // size
  Path.insert(Path.end(), std::begin(EspGuidBytes), std::end(EspGuidBytes));
  Put(Path, 2, 1);  // GPT
  Put(Path, 2, 1);  // GUID signature
  Put(Path, 0x04, 1);
  Put(Path, 0x04, 1);  // file path
  Put(Path, 4 + 2 * (File.size() + 1), 2);
  PutUtf16(Path, File);
  Put(Path, 0x7F, 1);
  Put(Path, 0xFF, 1);
  Put(Path, 4, 2);
  std::vector<uint8_t> Option;
  Put(Option, Active ? 1 : 0, 4);
  Put(Option, Path.size(), 2);
  PutUtf16(Option, Description);
  Option.insert(Option.end(), Path.begin(), Path.end());
  return Option;
}

constexpr char DriverPath[] = "\\EFI\\offline_dump\\offline_dump.efi";
constexpr char Proposal[] =
    "# proposed by the dump on /dev/sdb, collected 2026-12-31 10:00\n"
    "memmap=18M$0x600000 memmap=6M$0x1b800000 memmap=46M$0x1d200000\n";
constexpr char CommandLine[] =
    "BOOT_IMAGE=/vmlinuz root=/dev/sda1 memmap=18M$0x600000 "
    "memmap=46M$0x1d200000,6144K$0x1b800000 panic=10\n";

// One disk for every case: its dump partition holds the image of the
// machine's 8 MiB with the margin of 64 MiB, and 24 MiB to spare.
const std::string &SharedDisk() {
  static TempDir Folder;
  static const std::string Path = [] {
    std::string Disk = Folder / "disk.img";
    WriteFile(Disk, GptImageBuilder(512, 200000).Partition(DumpType, 1024, 1024 + 196607).Build());
    return Disk;
  }();
  return Path;
}

struct ReadyMachine {
  MemoryVariables Variables;
  TempDir Folder;
  Machine This{Variables, Folder / "memmap", {}, 2};
  uint64_t Free = 4ull << 30;
  FirmwareSide Side{
      .Ran = true,
      .Record = DriverRecord{
          .Version = 1, .CrashContextPresent = 0, .DumpCapable = 1, .DumpAttempts = 0}};

  ReadyMachine() {
    This.Firmware = [this] { return Side; };
    This.Readiness = {.Sysfs = Folder / "sys",
                      .Proc = Folder / "proc",
                      .Dev = Folder / "dev",
                      .MountInfo = Folder / "mountinfo",
                      .ServiceSettings = Folder / "offline-dump",
                      .ServiceRecord = Folder / "run/armed",
                      .ReservationProposal = Folder / "lib/memmap-proposal"};
    This.FreeBytes = [this](const std::string &) { return Free; };
    Text("memmap/0/start", "0x0\n");
    Text("memmap/0/end", "0x7fffff\n");
    Text("memmap/0/type", "System RAM\n");
    This.Disks = {SharedDisk()};

    DriverOrder({2, 0});
    Variable("Driver0000", LoadOptionBytes(true, "other", "\\EFI\\other\\other.efi"));
    Variable("Driver0002", LoadOptionBytes(true, "offline_dump", DriverPath));
    Text("esp-device", "");
    std::filesystem::create_directories(Folder / "dev/disk/by-partuuid");
    std::filesystem::create_symlink(Folder / "esp-device",
                                    Folder / fmt::format("dev/disk/by-partuuid/{}", EspGuidText));
    Text("mountinfo", fmt::format("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                  "36 22 259:1 / {} rw,relatime shared:10 - vfat {} rw\n",
                                  Folder / "esp", Folder / "esp-device"));
    Text("esp/EFI/offline_dump/offline_dump.efi", "MZ driver");

    Text("offline-dump",
         fmt::format("OFFLINE_DUMP_MODE=module\nOFFLINE_DUMP_CRASH_DIR='{}'\n", Folder / "crash"));
    Text("run/armed", "mode=module\npost_notifiers=N\nmodule=loaded\n");
    Text("sys/module/offline_dump_panic/parameters/armed", "Y\n");
    Text("sys/module/offline_dump_panic/parameters/crash_notes", "0xc63a400,0xc73a400\n");
    Text("sys/module/kernel/parameters/crash_kexec_post_notifiers", "Y\n");
    Text("sys/devices/system/cpu/online", "0-1\n");
    Text("sys/kernel/kexec_crash_loaded", "0\n");
    Text("proc/sys/kernel/panic", "10\n");
    Text("proc/sys/kernel/panic_on_oops", "1\n");
    Text("proc/cmdline", CommandLine);
    Text("lib/memmap-proposal", Proposal);
    Text("crash/202612300900/rawdump-identity", "x");
    Text("crash/202612300900/dump.202612300900", "old");
    Text("crash/202612311000/rawdump-identity", "x");
    Text("crash/202612311000/dump.202612311000", std::string(3000, 'd'));
    // A hidden folder collect is filling, and a stray file: neither is a dump.
    Text("crash/.202612311200.new/rawdump-identity", "x");
    Text("crash/202612311300", "a file");
  }

  void Text(const std::string &Relative, const std::string &Content) {
    const std::filesystem::path Path = Folder / Relative;
    std::filesystem::create_directories(Path.parent_path());
    std::ofstream(Path) << Content;
  }
  void Variable(const std::string &Name, const std::vector<uint8_t> &Data) {
    std::vector<uint8_t> File{0x07, 0, 0, 0};
    File.insert(File.end(), Data.begin(), Data.end());
    const std::string Path =
        Folder / fmt::format("sys/firmware/efi/efivars/{}-{}", Name, GlobalGuid);
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    WriteFile(Path, File);
  }
  void DriverOrder(const std::vector<uint16_t> &Numbers) {
    std::vector<uint8_t> Order;
    for (const uint16_t Number : Numbers) {
      Put(Order, Number, 2);
    }
    Variable("DriverOrder", Order);
  }
  void Remove(const std::string &Relative) { std::filesystem::remove_all(Folder / Relative); }

  ToolResult Run(bool Json = false) {
    std::ostringstream Out, Err;
    Output Streams{Out, Err, false, {}};
    StatusOptions Status;
    Status.All = true;
    Status.Json = Json;
    const RunResult Result = RunMachineCommand(Status, This, Streams);
    return {Result.ExitCode, Out.str(), Err.str()};
  }
};

const ReadinessItem *Find(const std::vector<ReadinessItem> &Items, const std::string &Name) {
  for (const ReadinessItem &Item : Items) {
    if (Item.Name == Name) {
      return &Item;
    }
  }
  return nullptr;
}

TEST(ReadinessTest, AReadyMachineIsOkInEveryItemAndSaysWhatItFound) {
  ReadyMachine Machine;
  const auto Items = CheckReadiness(Machine.This);
  for (const ReadinessItem &Item : Items) {
    EXPECT_TRUE(Item.Ok) << Item.Name << ": " << Item.Found << " / " << Item.ToDo;
  }
  const std::map<std::string, std::string> Found{
      {"driver entry",
       fmt::format("Driver0002 \"offline_dump\" in DriverOrder, active: {}", DriverPath)},
      {"driver on the ESP", "esp/EFI/offline_dump/offline_dump.efi' (9 bytes)"},
      {"driver run", "ran at this boot: record version 1, DumpCapable 1"},
      {"mode", "module: "},
      {"service",
       "started in mode module this boot: loaded the panic hook, set "
       "crash_kexec_post_notifiers"},
      {"crash variables", "none waiting"},
      {"panic hook", "offline_dump_panic armed, covering the online CPUs 0-1"},
      {"kdump", "no crash kernel loaded"},
      {"panic", "panic=10: resets 10 s after a panic"},
      {"panic_on_oops", "1: an oops panics"},
      {"reservations",
       "in force: memmap=18M$0x600000 memmap=46M$0x1d200000 memmap=6M$0x1b800000; proposed by "
       "the dump on /dev/sdb, collected 2026-12-31 10:00: memmap=18M$0x600000"},
      {"dump partition", "GPT partition 1: 96.0 MiB, holds this machine's image of 8.0 MiB"},
      {"last dump", "crash/202612311000' (newest of 2): dump.202612311000 (0.0 MiB)"},
      {"crash folder room", "4.0 GiB free; saving a dump needs up to 8.0 MiB"},
  };
  EXPECT_EQ(Items.size(), Found.size());
  for (const auto &[Name, Text] : Found) {
    const ReadinessItem *Item = Find(Items, Name);
    ASSERT_NE(Item, nullptr) << Name;
    EXPECT_NE(Item->Found.find(Text), std::string::npos) << Name << ": " << Item->Found;
  }
  const ToolResult Result = Machine.Run();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Out.find("OfflineCpuContext               none"), std::string::npos)
      << Result.Out;
  EXPECT_NE(Result.Out.find("\npanic               ok      panic=10"), std::string::npos)
      << Result.Out;
  EXPECT_NE(Result.Out.find("all ok: the next crash is dumped and saved"), std::string::npos)
      << Result.Out;
  EXPECT_EQ(Result.Out.find("to do:"), std::string::npos) << Result.Out;
}

struct Undone {
  std::string Case;
  std::function<void(ReadyMachine &)> Change;
  std::string Item;
  bool Blocks;       // else advice
  std::string Text;  // in what it found or in what to do
};

void WithSettings(ReadyMachine &Machine, const std::string &Mode) {
  Machine.Text("offline-dump", fmt::format("OFFLINE_DUMP_MODE={}\nOFFLINE_DUMP_CRASH_DIR={}\n",
                                           Mode, Machine.Folder / "crash"));
}

TEST(ReadinessTest, EachThingUndoneIsNamedWithWhatToDo) {
  const std::vector<Undone> Cases{
      {"no DriverOrder",
       [](ReadyMachine &M) {
         M.Remove(fmt::format("sys/firmware/efi/efivars/DriverOrder-{}", GlobalGuid));
       },
       "driver entry", true, "no DriverOrder: the firmware loads no driver"},
      {"entry inactive",
       [](ReadyMachine &M) {
         M.Variable("Driver0002", LoadOptionBytes(false, "offline_dump", DriverPath));
       },
       "driver entry", true, "efibootmgr --driver --bootnum 0002 --active"},
      {"entry not in DriverOrder", [](ReadyMachine &M) { M.DriverOrder({0}); }, "driver entry",
       true, "no entry of DriverOrder (1 entries) names offline_dump.efi"},
      {"no efivarfs", [](ReadyMachine &M) { M.Remove("sys/firmware/efi/efivars"); }, "driver entry",
       true, "mount -t efivarfs efivarfs"},
      {"ESP not mounted",
       [](ReadyMachine &M) { M.Text("mountinfo", "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"); },
       "driver on the ESP", true, "which is not mounted"},
      {"ESP gone", [](ReadyMachine &M) { M.Remove("dev/disk/by-partuuid"); }, "driver on the ESP",
       true, "no such partition on this machine's disks"},
      {"file missing from the ESP", [](ReadyMachine &M) { M.Remove("esp/EFI/offline_dump"); },
       "driver on the ESP", true, "cp /usr/lib/offline-dump/offline_dump.efi '"},
      {"driver did not run", [](ReadyMachine &M) { M.Side = FirmwareSide{}; }, "driver run", true,
       "no Driver#### entry loads offline_dump.efi: install it with offline-dump-install-driver "
       "and reboot"},
      {"module refused, the service fell back to variables",
       [](ReadyMachine &M) {
         M.Text("run/armed",
                "mode=module\nfallback=the kernel is locked down (Secure Boot) and refused "
                "offline_dump_panic\nvariables=7:1.5\n");
         M.Remove("sys/module/offline_dump_panic");
         M.Variables.Values["OfflineCpuContext"] = std::vector<uint8_t>(8);
       },
       "panic hook", false,
       "not loaded, so the service armed as in mode variables and a dump holds no CPU registers: "
       "the kernel is locked down (Secure Boot) and refused offline_dump_panic / do as that says, "
       "then systemctl restart offline-dump"},
      {"a mistyped mode", [](ReadyMachine &M) { WithSettings(M, "Module"); }, "mode", true,
       "OFFLINE_DUMP_MODE=Module in "},
      {"collect-only",
       [](ReadyMachine &M) {
         WithSettings(M, "collect-only");
         M.Text("run/armed", "mode=collect-only\n");
       },
       "mode", true, "collect-only: dumps are saved, nothing is armed"},
      {"service not started", [](ReadyMachine &M) { M.Remove("run/armed"); }, "service", true,
       "has not armed this boot"},
      {"settings edited since start", [](ReadyMachine &M) { WithSettings(M, "variables"); },
       "service", true, "started in mode module, but the settings say variables now"},
      {"variables mode, context gone",
       [](ReadyMachine &M) {
         WithSettings(M, "variables");
         M.Text("run/armed", "mode=variables\nvariables=7:1.5\n");
       },
       "crash variables", true, "OfflineCpuContext is not set: nothing is armed"},
      {"module mode, a context waiting",
       [](ReadyMachine &M) { M.Variables.Values["OfflineCpuContext"] = std::vector<uint8_t>(8); },
       "crash variables", false, "rawdump disarm, unless a test dump is meant"},
      {"module not loaded", [](ReadyMachine &M) { M.Remove("sys/module/offline_dump_panic"); },
       "panic hook", true, "offline_dump_panic is not loaded"},
      {"module not armed",
       [](ReadyMachine &M) { M.Text("sys/module/offline_dump_panic/parameters/armed", "N\n"); },
       "panic hook", true, "loaded, but armed=N"},
      {"CPUs onlined after load without a note",
       [](ReadyMachine &M) {
         M.Text("sys/devices/system/cpu/online", "0-3,6\n");
         M.Text("sys/module/offline_dump_panic/parameters/armed", "N\n");
       },
       "panic hook", true, "CPUs 2-3,6 of the online 0-3,6 have no crash note it knows"},
      {"post notifiers off",
       [](ReadyMachine &M) {
         M.Text("sys/module/kernel/parameters/crash_kexec_post_notifiers", "N\n");
         M.Text("sys/module/offline_dump_panic/parameters/armed", "N\n");
       },
       "panic hook", true, "crash_kexec_post_notifiers is off"},
      {"kdump loaded", [](ReadyMachine &M) { M.Text("sys/kernel/kexec_crash_loaded", "1\n"); },
       "kdump", true, "a kdump crash kernel is loaded"},
      {"panic=0", [](ReadyMachine &M) { M.Text("proc/sys/kernel/panic", "0\n"); }, "panic", true,
       "add panic=10 to the kernel command line"},
      {"panic_on_oops=0", [](ReadyMachine &M) { M.Text("proc/sys/kernel/panic_on_oops", "0\n"); },
       "panic_on_oops", false, "sysctl kernel.panic_on_oops=1"},
      {"no proposal yet", [](ReadyMachine &M) { M.Remove("lib/memmap-proposal"); }, "reservations",
       false, "take a test dump (offline-dump-boot test)"},
      {"a proposed reservation not in force",
       [](ReadyMachine &M) {
         M.Text("proc/cmdline",
                "root=/dev/sda1 memmap=18M$0x600000 memmap=40M$0x1d200000 memmap=2M!0x1b800000\n");
       },
       "reservations", false,
       "add memmap=6M$0x1b800000 memmap=46M$0x1d200000 to the kernel command line"},
      {"partition too small",
       [](ReadyMachine &M) {
         WriteFile(M.Folder / "small.img",
                   GptImageBuilder(512, 90000).Partition(DumpType, 1024, 1024 + 81919).Build());
         M.This.Disks = {M.Folder / "small.img"};
       },
       "dump partition", true,
       "40.0 MiB, too small for this machine's image of 8.0 MiB and the margin / make it at least "
       "72.0 MiB"},
      {"no dump partition", [](ReadyMachine &M) { M.This.Disks.clear(); }, "dump partition", true,
       "no dump partition on any disk: no disks found"},
      {"the newest dump kept as an ELF core",
       [](ReadyMachine &M) {
         M.Text("crash/202612311000-2/rawdump-identity", "x");
         M.Text("crash/202612311000-2/vmcore.202612311000", "core");
       },
       "last dump", false, "apt install makedumpfile"},
      {"too little room", [](ReadyMachine &M) { M.Free = 5 * MiB; }, "crash folder room", false,
       "free 3.0 MiB there, or set OFFLINE_DUMP_CRASH_DIR"},
  };
  for (const Undone &Case : Cases) {
    ReadyMachine Machine;
    Case.Change(Machine);
    const auto Items = CheckReadiness(Machine.This);
    const ReadinessItem *Item = Find(Items, Case.Item);
    ASSERT_NE(Item, nullptr) << Case.Case;
    EXPECT_FALSE(Item->Ok) << Case.Case << ": " << Item->Found;
    EXPECT_EQ(Item->Blocks, Case.Blocks) << Case.Case;
    EXPECT_FALSE(Item->ToDo.empty()) << Case.Case;
    EXPECT_NE((Item->Found + " / " + Item->ToDo).find(Case.Text), std::string::npos)
        << Case.Case << ": " << Item->Found << " / " << Item->ToDo;
    // Only what was undone is wrong; a few changes touch two items by nature.
    for (const ReadinessItem &Other : Items) {
      if (&Other != Item && !Other.Ok) {
        EXPECT_TRUE(Case.Case == "collect-only" || Case.Case == "a mistyped mode" ||
                    Case.Case == "no efivarfs" || Case.Case == "settings edited since start")
            << Case.Case << " also made " << Other.Name << " fail: " << Other.Found;
      }
    }
    const ToolResult Result = Machine.Run();
    EXPECT_EQ(Result.ExitCode, Case.Blocks ? 1 : 0) << Case.Case << "\n" << Result.Out;
    EXPECT_NE(Result.Out.find(Case.Blocks ? "NOT READY" : "see the advice above"),
              std::string::npos)
        << Case.Case;
  }
}

// armed=Y vouches for every present CPU's note, those the module found at
// their per-CPU offsets (CPUs onlined after load) among them.
TEST(ReadinessTest, NotesTheModuleFoundItselfAreCovered) {
  ReadyMachine Machine;
  Machine.Text("sys/devices/system/cpu/online", "0-3\n");
  const auto Items = CheckReadiness(Machine.This);
  const ReadinessItem *Item = Find(Items, "panic hook");
  ASSERT_NE(Item, nullptr);
  EXPECT_TRUE(Item->Ok) << Item->Found;
  EXPECT_EQ(Item->Found,
            "offline_dump_panic armed, covering the online CPUs 0-3 (the notes of CPUs 2-3 found "
            "at their per-CPU offsets)");
}

TEST(ReadinessTest, JsonHoldsStatusAndEveryItem) {
  ReadyMachine Machine;
  Machine.Text("proc/sys/kernel/panic", "0\n");
  Machine.Text("proc/sys/kernel/panic_on_oops", "0\n");
  const ToolResult Result = Machine.Run(true);
  EXPECT_EQ(Result.ExitCode, 1);
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_TRUE(Json["OfflineCpuContext"].is_null());
  EXPECT_FALSE(Json["Ready"].get<bool>());
  EXPECT_FALSE(Json["AllOk"].get<bool>());
  std::map<std::string, nlohmann::json> Items;
  for (const auto &Item : Json["Readiness"]) {
    Items[Item["Name"].get<std::string>()] = Item;
  }
  EXPECT_EQ(Items.size(), 14u);
  EXPECT_TRUE(Items["kdump"]["Ok"].get<bool>());
  EXPECT_TRUE(Items["kdump"]["ToDo"].is_null());
  EXPECT_FALSE(Items["kdump"]["Blocks"].get<bool>());
  EXPECT_FALSE(Items["panic"]["Ok"].get<bool>());
  EXPECT_TRUE(Items["panic"]["Blocks"].get<bool>());
  EXPECT_NE(Items["panic"]["ToDo"].get<std::string>().find("panic=10"), std::string::npos);
  EXPECT_FALSE(Items["panic_on_oops"]["Blocks"].get<bool>());

  Machine.Text("proc/sys/kernel/panic", "-1\n");
  const auto Advised = nlohmann::json::parse(Machine.Run(true).Out);
  EXPECT_TRUE(Advised["Ready"].get<bool>());
  EXPECT_FALSE(Advised["AllOk"].get<bool>());
}

TEST(ReadinessTest, UnreadableVariablesStillShowTheRest) {
  struct NoVariables : MemoryVariables {
    std::optional<std::string> Unreadable() const override {
      return "no EFI variables on this system: it was not booted through UEFI";
    }
  };
  ReadyMachine Ready;
  NoVariables None;
  Machine This2{None, Ready.This.MemoryMapFolder, Ready.This.Disks, 2};
  This2.Readiness = Ready.This.Readiness;
  This2.FreeBytes = Ready.This.FreeBytes;
  std::ostringstream Out, Err;
  Output Streams{Out, Err, false, {}};
  StatusOptions Status;
  Status.All = true;
  EXPECT_EQ(RunMachineCommand(Status, This2, Streams).ExitCode, 1);
  EXPECT_NE(Err.str().find("rawdump: no EFI variables on this system"), std::string::npos);
  EXPECT_NE(Out.str().find("kdump               ok"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("NOT READY"), std::string::npos) << Out.str();
}

}  // namespace
