// status, arm, disarm and check against variables held in memory, a memory
// map folder and disk image files, as they would be on a running Linux.
#include "tools/rawdump/machine/machine_commands.h"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/machine/fake_efi_variables.h"
#include "tests/rawdump/test_support.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

// The partition type check looks for. The disk images below carry it, and
// ANamedDiskIsNamedInItsErrors expects its text form in the message for a disk without one.
constexpr EFI_GUID DumpType = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};

struct MachineFixture {
  MemoryVariables Variables;
  TempDir Folder;
  Machine This{Variables, Folder / "memmap", {}, 2};

  MachineFixture() {
    // Not this machine's kernel, nor its disks' free space.
    This.InPlaceUnavailable = [] { return std::optional<std::string>(); };
    This.FreeBytes = [](const std::string &) { return uint64_t{1} << 40; };
  }

  ToolResult Run(const MachineCommand &Command) {
    std::ostringstream Out, Err;
    Output Streams{Out, Err, false, {}};
    const RunResult Result = RunMachineCommand(Command, This, Streams);
    return {Result.ExitCode, Out.str(), Err.str()};
  }

  // Lays out one entry as Linux does under /sys/firmware/memmap: a folder named by its index with
  // the files start, end and type. End is the last byte of the range, not the one after it, so 0x0
  // to 0xFFFFF is 1 MiB.
  void MapEntry(int Index, uint64_t Start, uint64_t End, const std::string &Type) {
    const auto Entry = std::filesystem::path(This.MemoryMapFolder) / std::to_string(Index);
    std::filesystem::create_directories(Entry);
    std::ofstream(Entry / "start") << std::hex << "0x" << Start << "\n";
    std::ofstream(Entry / "end") << std::hex << "0x" << End << "\n";
    std::ofstream(Entry / "type") << Type << "\n";
  }
};

ArmOptions Arm(std::optional<uint32_t> Records = std::nullopt, uint8_t Capability = 1,
               uint64_t OsData = 0) {
  ArmOptions Arm;
  Arm.Records = Records;
  Arm.Capability = Capability;
  Arm.OsData = OsData;
  return Arm;
}

TEST(ArmTest, LeavesTheThreeVariablesAsACrashedSystemWould) {
  MachineFixture Fixture;
  const ToolResult Result = Fixture.Run(Arm(std::nullopt, 0x01, 0x1122334455667788));
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  auto &Values = Fixture.Variables.Values;
  // Counted before the lookups below, since operator[] on a map adds an empty entry for a name it
  // lacks and would raise the count.
  ASSERT_EQ(Values.size(), 3u);
  EXPECT_EQ(Values["OfflineMemoryDumpUseCapability"], std::vector<uint8_t>{0x01});
  // The address is stored little-endian, lowest byte first.
  EXPECT_EQ(Values["OfflineMemoryDumpOsData"],
            (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  // One record per online CPU (two here): the count, four unused bytes, 1232 zeros each.
  std::vector<uint8_t> Context(8 + 2 * 1232);
  Context[0] = 2;
  EXPECT_EQ(Values["OfflineCpuContext"], Context);
  EXPECT_NE(Result.Out.find("the next boot writes a dump"), std::string::npos) << Result.Out;
}

// While a collect holds a disk with a dump partition, the dump on it may not
// be saved yet: arm waits, so the next crash cannot write over it.
TEST(ArmTest, WaitsForACollectOfADumpDisk) {
  MachineFixture Fixture;
  const std::string Disk = Fixture.Folder / "disk.img";
  WriteFile(Disk, GptImageBuilder(512, 4096).Partition(DumpType, 1024, 2047).Build());
  Fixture.This.Disks = {Fixture.Folder / "missing", Disk};
  const int Holder = ::open(Disk.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Holder, 0);
  ASSERT_EQ(::flock(Holder, LOCK_EX), 0);
  ToolResult Result{};
  std::thread Arming([&] { Result = Fixture.Run(Arm()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(Holder);
  Arming.join();
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err, fmt::format("rawdump: '{}': waiting for the disk: another rawdump (or a "
                                    "partitioning tool) holds its lock\n",
                                    Disk));
  EXPECT_EQ(Fixture.Variables.Values.size(), 3u);
}

// No records still leaves a context: the eight bytes of count and padding, all zero. 0xFE has
// every bit but bit 0 set, so no dump is permitted; arm writes it as asked, says so and still
// exits with 0.
TEST(ArmTest, RecordsAndCapabilityAsGiven) {
  MachineFixture Fixture;
  const ToolResult Result = Fixture.Run(Arm(0, 0xFE));
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Fixture.Variables.Values["OfflineCpuContext"], std::vector<uint8_t>(8));
  EXPECT_EQ(Fixture.Variables.Values["OfflineMemoryDumpUseCapability"], std::vector<uint8_t>{0xFE});
  EXPECT_NE(Result.Out.find("bit 0 of the capability is clear"), std::string::npos) << Result.Out;
}

TEST(ArmTest, WithoutWriteAccessNothingIsWritten) {
  for (const MachineCommand &Command : {MachineCommand(Arm()), MachineCommand(DisarmOptions{})}) {
    MachineFixture Fixture;
    Fixture.Variables.Values["OfflineCpuContext"] = {1, 0, 0, 0, 0, 0, 0, 0};
    const auto Before = Fixture.Variables.Values;
    Fixture.Variables.NotWritable = "writing EFI variables needs root";
    const ToolResult Result = Fixture.Run(Command);
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_EQ(Result.Out, "");
    EXPECT_EQ(Result.Err, std::holds_alternative<ArmOptions>(Command)
                              ? "rawdump: writing EFI variables needs root: nothing written\n"
                              : "rawdump: writing EFI variables needs root: nothing deleted\n");
    EXPECT_EQ(Fixture.Variables.Values, Before);
  }
}

// The context is what arms the next boot. The expected message has the other two variables set by
// the time it fails, so arm has to write the context after them: a failure before that point can't
// leave a context without its capability and address.
TEST(ArmTest, AContextThatCannotBeWrittenArmsNothingAndSaysSo) {
  MachineFixture Fixture;
  Fixture.Variables.FailingWrite = "OfflineCpuContext";
  const ToolResult Result = Fixture.Run(Arm());
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Err,
            "rawdump: cannot write OfflineCpuContext: No space left on device: "
            "OfflineMemoryDumpUseCapability and OfflineMemoryDumpOsData are set, but nothing is "
            "armed\n");
  EXPECT_FALSE(Fixture.Variables.Values.contains("OfflineCpuContext"));
}

// An ELF core as /proc/kcore begins: a PT_NOTE whose notes are the "CORE"
// ones and, after them, VMCOREINFO holding Text.
std::vector<uint8_t> KernelCore(const std::string &Text, const std::string &Name = "VMCOREINFO") {
  // Builds one ELF note: header, name with its terminating zero, descriptor, with name and
  // descriptor each padded to four bytes. For "CORE" the header and name take 12 + 5 = 17 bytes,
  // padded to 20; the sizes in the header stay unpadded, 5 and 336.
  auto Note = [](const std::string &Name, uint32_t Type, const std::string &Descriptor) {
    std::vector<uint8_t> Bytes(sizeof(Elf64_Nhdr));
    const Elf64_Nhdr Header{static_cast<Elf64_Word>(Name.size() + 1),
                            static_cast<Elf64_Word>(Descriptor.size()), Type};
    std::memcpy(Bytes.data(), &Header, sizeof(Header));
    Bytes.insert(Bytes.end(), Name.begin(), Name.end());
    Bytes.resize((Bytes.size() + 1 + 3) & ~size_t{3});
    Bytes.insert(Bytes.end(), Descriptor.begin(), Descriptor.end());
    Bytes.resize((Bytes.size() + 3) & ~size_t{3});
    return Bytes;
  };
  // A reader has to step over this note by its padded sizes to reach the next one. It takes 20 +
  // 336 = 356 bytes, so the VMCOREINFO note starts there.
  std::vector<uint8_t> Notes = Note("CORE", NT_PRSTATUS, std::string(336, 'r'));
  const auto Info = Note(Name, 0, Text);
  Notes.insert(Notes.end(), Info.begin(), Info.end());
  Elf64_Ehdr Header{};
  std::memcpy(Header.e_ident, ELFMAG, SELFMAG);
  Header.e_ident[EI_CLASS] = ELFCLASS64;
  Header.e_type = ET_CORE;
  Header.e_phoff = sizeof(Elf64_Ehdr);
  Header.e_phentsize = sizeof(Elf64_Phdr);
  Header.e_phnum = 2;
  // The empty PT_LOAD comes first, so the notes are found only by going through the program
  // headers for PT_NOTE, not by taking the first.
  Elf64_Phdr Load{}, NotesHeader{};
  Load.p_type = PT_LOAD;
  NotesHeader.p_type = PT_NOTE;
  // The notes follow the ELF header and both program headers: 64 + 2 x 56 = 176, the 0xb0 in the
  // message expected for a truncated core.
  NotesHeader.p_offset = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
  NotesHeader.p_filesz = Notes.size();
  // Sized to end where the notes begin, so the three copies below fill it exactly and the notes
  // are then appended at p_offset.
  std::vector<uint8_t> Core(NotesHeader.p_offset);
  std::memcpy(Core.data(), &Header, sizeof(Header));
  std::memcpy(Core.data() + sizeof(Header), &Load, sizeof(Load));
  std::memcpy(Core.data() + sizeof(Header) + sizeof(Load), &NotesHeader, sizeof(NotesHeader));
  Core.insert(Core.end(), Notes.begin(), Notes.end());
  return Core;
}

// Adds the kernel's side: the file giving the address of VMCOREINFO, the core that holds its text,
// and the place arm keeps its copy. All three lie in the temporary folder and none exists at
// first; the folders above the copy don't either, so arm has to make them.
struct KernelFixture : MachineFixture {
  KernelFixture() {
    This.VmcoreinfoLocationPath = Folder / "vmcoreinfo";
    This.KernelCorePath = Folder / "kcore";
    This.VmcoreinfoCopyPath = Folder / "var/lib/offline-dump/vmcoreinfo";
  }
  // Location is the raw text of the file, "0x<address> <size>" and a newline, so that a test can
  // also pass text that doesn't parse.
  void Kernel(const std::string &Location, const std::vector<uint8_t> &Core) {
    WriteFile(This.VmcoreinfoLocationPath, {Location.begin(), Location.end()});
    WriteFile(This.KernelCorePath, Core);
  }
  // Empty if arm never wrote the variable, which differs from the eight zero bytes of an OsData
  // left 0.
  std::vector<uint8_t> OsData() { return Variables.Values["OfflineMemoryDumpOsData"]; }
};

constexpr char VmcoreinfoText[] =
    "OSRELEASE=6.1.0-59-amd64\nPAGESIZE=4096\nKERNELOFFSET=2a000000\n";

TEST(ArmTest, TakesOsDataFromTheKernelAndKeepsItsVmcoreinfo) {
  KernelFixture Fixture;
  Fixture.Kernel("0x000000001f5b0c00 1024\n", KernelCore(VmcoreinfoText));
  ArmOptions Settings = Arm();
  Settings.OsData.reset();
  const ToolResult Result = Fixture.Run(Settings);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err, "");
  EXPECT_EQ(Fixture.OsData(), (std::vector<uint8_t>{0x00, 0x0c, 0x5b, 0x1f, 0, 0, 0, 0}));
  const std::string Copy = Fixture.Folder / "var/lib/offline-dump/vmcoreinfo";
  const auto Kept = ReadFile(Copy);
  EXPECT_EQ(std::string(Kept.begin(), Kept.end()), VmcoreinfoText);
  EXPECT_NE(
      Result.Out.find(fmt::format("kept the running kernel's VMCOREINFO (61 bytes) in '{}'", Copy)),
      std::string::npos)
      << Result.Out;

  // An address given wins; the copy is kept all the same.
  std::filesystem::remove(Copy);
  Settings.OsData = 0x5000;
  EXPECT_EQ(Fixture.Run(Settings).ExitCode, 0);
  EXPECT_EQ(Fixture.OsData(), (std::vector<uint8_t>{0x00, 0x50, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::filesystem::exists(Copy));
}

// The dump is still worth having without the copy, or without the address.
TEST(ArmTest, WhatCannotBeReadOfTheKernelIsAWarning) {
  struct Case {
    std::string Location;
    std::vector<uint8_t> Core;
    std::vector<uint8_t> OsData;
    std::string Warning;
  };
  const std::vector<uint8_t> Address{0x00, 0x10, 0, 0, 0, 0, 0, 0};
  auto Truncated = KernelCore(VmcoreinfoText);
  Truncated.resize(Truncated.size() - 20);
  for (const Case &Case : {
           Case{"0x0x1000 1024\n", KernelCore(VmcoreinfoText), std::vector<uint8_t>(8),
                "' does not read as \"0x<address> <size>\": OsData left 0"},
           Case{"0x1000 1024\n", {}, Address, "kcore': 64 bytes at offset 0x0 run past its end"},
           Case{"0x1000 1024\n", Truncated, Address,
                "kcore': 444 bytes at offset 0xb0 run past its end"},
           Case{"0x1000 1024\n", KernelCore(VmcoreinfoText, "VMCOREINFO_XEN"), Address,
                "kcore' holds no VMCOREINFO note"},
           Case{"0x1000 1024\n", std::vector<uint8_t>(64, 'x'), Address,
                "kcore' is not a 64-bit ELF core"},
       }) {
    KernelFixture Fixture;
    Fixture.Kernel(Case.Location, Case.Core);
    ArmOptions Settings = Arm();
    Settings.OsData.reset();
    const ToolResult Result = Fixture.Run(Settings);
    EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
    EXPECT_EQ(Fixture.OsData(), Case.OsData) << Case.Location;
    EXPECT_TRUE(Result.Err.starts_with("rawdump: warning: ")) << Result.Err;
    EXPECT_NE(Result.Err.find(Case.Warning), std::string::npos) << Result.Err;
    EXPECT_TRUE(Fixture.Variables.Values.contains("OfflineCpuContext"));
  }
}

TEST(ArmTest, AKernelWithoutVmcoreinfoLeavesOsDataZeroSilently) {
  KernelFixture Fixture;
  ArmOptions Settings = Arm();
  Settings.OsData.reset();
  const ToolResult Result = Fixture.Run(Settings);
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Err, "");
  EXPECT_EQ(Fixture.OsData(), std::vector<uint8_t>(8));
  EXPECT_FALSE(std::filesystem::exists(Fixture.This.VmcoreinfoCopyPath));
}

// The panic hook arms by itself: the copy is kept without a variable written,
// and a copy that cannot be kept is the command's failure, not a warning.
TEST(KeepVmcoreinfoTest, KeepsTheCopyAndArmsNothing) {
  KernelFixture Fixture;
  Fixture.Kernel("0x000000001f5b0c00 1024\n", KernelCore(VmcoreinfoText));
  const ToolResult Result = Fixture.Run(KeepVmcoreinfoOptions{});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  const auto Kept = ReadFile(Fixture.This.VmcoreinfoCopyPath);
  EXPECT_EQ(std::string(Kept.begin(), Kept.end()), VmcoreinfoText);
  EXPECT_NE(Result.Out.find("kept the running kernel's VMCOREINFO (61 bytes)"), std::string::npos)
      << Result.Out;
  EXPECT_TRUE(Fixture.Variables.Values.empty());
}

TEST(KeepVmcoreinfoTest, WhatCannotBeKeptFailsAndSaysWhy) {
  struct Case {
    bool Location;
    std::vector<uint8_t> Core;
    std::string Message;
  };
  const Case Cases[] = {
      {.Location = false,
       .Core = {},
       .Message = "vmcoreinfo' does not exist: this kernel has no VMCOREINFO to keep"},
      {.Location = true,
       .Core = KernelCore(VmcoreinfoText, "VMCOREINFO_XEN"),
       .Message = "kcore' holds no VMCOREINFO note"},
  };
  for (const Case &Case : Cases) {
    KernelFixture Fixture;
    if (Case.Location) {
      Fixture.Kernel("0x1000 1024\n", Case.Core);
    }
    const ToolResult Result = Fixture.Run(KeepVmcoreinfoOptions{});
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_NE(Result.Err.find(Case.Message), std::string::npos) << Result.Err;
    EXPECT_NE(Result.Err.find("no copy of VMCOREINFO kept in '"), std::string::npos) << Result.Err;
    EXPECT_FALSE(std::filesystem::exists(Fixture.This.VmcoreinfoCopyPath));
  }
}

TEST(DisarmTest, DeletesTheContextAlone) {
  MachineFixture Fixture;
  ASSERT_EQ(Fixture.Run(Arm()).ExitCode, 0);
  ToolResult Result = Fixture.Run(DisarmOptions{});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Out, "deleted OfflineCpuContext: the next boot writes no dump\n");
  EXPECT_FALSE(Fixture.Variables.Values.contains("OfflineCpuContext"));
  EXPECT_EQ(Fixture.Variables.Values.size(), 2u);
  Result = Fixture.Run(DisarmOptions{});
  EXPECT_EQ(Result.ExitCode, 0);
  EXPECT_EQ(Result.Out, "no OfflineCpuContext: nothing was armed\n");
}

TEST(StatusTest, SaysWhatTheNextBootFinds) {
  struct Case {
    std::map<std::string, std::vector<uint8_t>> Values;
    std::vector<std::string> Lines;
  };
  std::vector<uint8_t> TwoRecords(8 + 2 * 1232);
  TwoRecords[0] = 2;
  const std::vector<Case> Cases = {
      {{},
       {"OfflineCpuContext               none: nothing waiting, the next boot writes no dump",
        "OfflineMemoryDumpUseCapability  none: no dump",
        "OfflineMemoryDumpOsData         none: the image's OsData will be 0"}},
      {{{"OfflineCpuContext", TwoRecords},
        {"OfflineMemoryDumpUseCapability", {0x01}},
        {"OfflineMemoryDumpOsData", {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}}},
       {"OfflineCpuContext               waiting: 2 records in 2472 bytes",
        "OfflineMemoryDumpUseCapability  0x01: dump permitted",
        "OfflineMemoryDumpOsData         0x1122334455667788"}},
      {{{"OfflineCpuContext", {3, 0, 0, 0, 0, 0, 0, 0}},
        {"OfflineMemoryDumpUseCapability", {0xFE}},
        {"OfflineMemoryDumpOsData", std::vector<uint8_t>(16)}},
       {"OfflineCpuContext               waiting: 3 records in 8 bytes (short of the 3704 they "
        "need)",
        "OfflineMemoryDumpUseCapability  0xfe: bit 0 clear, no dump",
        "OfflineMemoryDumpOsData         16 bytes, not eight: the image's OsData will be 0"}},
      {{{"OfflineCpuContext", {1, 0}}, {"OfflineMemoryDumpUseCapability", {0x01, 0x00}}},
       {"OfflineCpuContext               waiting, but its 2 bytes are too short for a record count",
        "OfflineMemoryDumpUseCapability  2 bytes, not one: taken as absent, no dump",
        "OfflineMemoryDumpOsData         none: the image's OsData will be 0"}},
  };
  for (const Case &Case : Cases) {
    MachineFixture Fixture;
    Fixture.Variables.Values = Case.Values;
    const ToolResult Result = Fixture.Run(StatusOptions{});
    EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
    std::string Expected;
    for (const auto &Line : Case.Lines) {
      Expected += Line + "\n";
    }
    EXPECT_EQ(Result.Out, Expected);
  }
}

TEST(StatusTest, JsonSaysWhatEachVariableHolds) {
  MachineFixture Fixture;
  std::vector<uint8_t> TwoRecords(8 + 2 * 1232);
  TwoRecords[0] = 2;
  Fixture.Variables.Values = {
      {"OfflineCpuContext", TwoRecords},
      {"OfflineMemoryDumpUseCapability", {0xFE}},
      {"OfflineMemoryDumpOsData", {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}}};
  StatusOptions Status;
  Status.Json = true;
  ToolResult Result = Fixture.Run(Status);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(nlohmann::json::parse(Result.Out), nlohmann::json::parse(R"({
      "OfflineCpuContext": {"Bytes": 2472, "Records": 2, "Complete": true},
      "OfflineMemoryDumpUseCapability": {"Bytes": 1, "Value": 254, "DumpPermitted": false},
      "OfflineMemoryDumpOsData": {"Bytes": 8, "Value": "0x1122334455667788"}})"));

  Fixture.Variables.Values = {{"OfflineCpuContext", {3, 0, 0, 0}},
                              {"OfflineMemoryDumpOsData", {1, 2}}};
  Result = Fixture.Run(Status);
  EXPECT_EQ(nlohmann::json::parse(Result.Out), nlohmann::json::parse(R"({
      "OfflineCpuContext": {"Bytes": 4, "Records": 3, "Complete": false},
      "OfflineMemoryDumpUseCapability": null,
      "OfflineMemoryDumpOsData": {"Bytes": 2, "Value": null}})"));

  Fixture.Variables.NotReadable = "no EFI variables on this system";
  Result = Fixture.Run(Status);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(nlohmann::json::parse(Result.Out)["Problem"]["Message"],
            "no EFI variables on this system");
}

TEST(StatusTest, WithoutVariablesSaysWhy) {
  MachineFixture Fixture;
  Fixture.Variables.NotReadable = "no EFI variables on this system";
  const ToolResult Result = Fixture.Run(StatusOptions{});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Out, "");
  EXPECT_EQ(Result.Err, "rawdump: no EFI variables on this system\n");
}

constexpr uint64_t MiB = 1 << 20;

// 1 MiB of RAM, 4 KiB of ACPI tables, 64 KiB of ACPI NVS and a reserved
// 256 MiB window: the window is left out.
void SmallMemoryMap(MachineFixture &Fixture) {
  // The first three entries adjoin without gaps, but differ in type and are counted as three
  // ranges. The reserved one would add 256 MiB if it weren't left out, far beyond the sizes tested
  // below.
  Fixture.MapEntry(0, 0x0, 0xFFFFF, "System RAM");
  Fixture.MapEntry(1, 0x100000, 0x100FFF, "ACPI Tables");
  Fixture.MapEntry(2, 0x101000, 0x110FFF, "ACPI Non-volatile Storage");
  Fixture.MapEntry(3, 0xB0000000, 0xBFFFFFFF, "Reserved");
}

// 56 + 64 x (3 ranges + the context) + the ranges + 2 x 1232, and the 64 MiB margin.
constexpr uint64_t SmallMachineNeeds =
    56 + uint64_t{64} * 4 + (MiB + 0x1000 + 0x10000) + uint64_t{2} * 1232 + 64 * MiB;

// PartitionBytes should be a multiple of 512, as the division drops any rest. The partition runs
// from block 1024 to 1024 + Blocks - 1, both included, leaving 1024 blocks free on each side for
// the GPT's own structures. It holds no dump, since check goes by its size.
std::string DiskWithDumpPartition(const TempDir &Folder, const std::string &Name,
                                  uint64_t PartitionBytes) {
  const uint64_t Blocks = PartitionBytes / 512;
  auto Path = Folder / Name;
  WriteFile(
      Path,
      GptImageBuilder(512, Blocks + 2048).Partition(DumpType, 1024, 1024 + Blocks - 1).Build());
  return Path;
}

TEST(CheckTest, ComparesThePartitionWithTheImageThisMachineNeeds) {
  MachineFixture Fixture;
  SmallMemoryMap(Fixture);
  const uint64_t TooSmall = (SmallMachineNeeds / 512) * 512;
  struct Case {
    uint64_t Partition;
    int ExitCode;
    std::string Verdict;
  };
  const Case Cases[] = {
      {.Partition = TooSmall,
       .ExitCode = 1,
       .Verdict = fmt::format("too small by {} bytes", SmallMachineNeeds - TooSmall)},
      {.Partition = TooSmall + 512, .ExitCode = 0, .Verdict = "fits"},
  };
  for (const Case &Case : Cases) {
    CheckOptions Check;
    Check.Disk = DiskWithDumpPartition(Fixture.Folder, "disk.img", Case.Partition);
    const ToolResult Result = Fixture.Run(Check);
    EXPECT_EQ(Result.ExitCode, Case.ExitCode) << Result.Out << Result.Err;
    EXPECT_NE(Result.Out.find(fmt::format("{} bytes (", SmallMachineNeeds)), std::string::npos)
        << Result.Out;
    EXPECT_NE(Result.Out.find("3 entries"), std::string::npos) << Result.Out;
    EXPECT_NE(Result.Out.find("1 reserved left out"), std::string::npos) << Result.Out;
    EXPECT_NE(
        Result.Out.find(fmt::format("'{}', GPT partition 1: {} bytes", Check.Disk, Case.Partition)),
        std::string::npos)
        << Result.Out;
    EXPECT_NE(Result.Out.find(Case.Verdict), std::string::npos) << Result.Out;
  }
}

// The size check asks for is ready to paste: sgdisk takes whole MiB (a
// "+65.1M" it would misread), and the partition it makes fits.
TEST(CheckTest, TheSizeToMakeIsOneSgdiskTakesAndItFits) {
  MachineFixture Fixture;
  SmallMemoryMap(Fixture);
  CheckOptions Check;
  Check.Disk = DiskWithDumpPartition(Fixture.Folder, "small.img", 32 * MiB);
  ToolResult Result = Fixture.Run(Check);
  EXPECT_EQ(Result.ExitCode, 1);
  // 65.07 MiB needed: rounded up, never down to 65.0.
  EXPECT_NE(Result.Out.find("make it at least 65.1 MiB (sgdisk --new=0:0:+66M)"), std::string::npos)
      << Result.Out;
  EXPECT_NE(Result.Out.find("a partition of that size: sgdisk --new=0:0:+66M\n"), std::string::npos)
      << Result.Out;
  const std::string Made = Fixture.Folder / "made.img";
  const ProgramResult Sgdisk =
      RunProgram(fmt::format("truncate -s 100M '{}' && '{}' --new=0:0:+66M "
                             "--typecode=0:66C9B323-F7FC-48B6-BF96-6F32E335A428 '{}'",
                             Made, SGDISK_PATH, Made));
  ASSERT_EQ(Sgdisk.ExitCode, 0) << Sgdisk.Output;
  Check.Disk = Made;
  Result = Fixture.Run(Check);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Out << Result.Err;
  EXPECT_NE(Result.Out.find(": fits, "), std::string::npos) << Result.Out;
}

TEST(CheckTest, WithoutADiskNamedLooksAtEveryDisk) {
  MachineFixture Fixture;
  SmallMemoryMap(Fixture);
  const auto Plain = Fixture.Folder / "plain.img";
  WriteFile(Plain, GptImageBuilder(512, 4096).Partition(LinuxFilesystemTypeGuid, 100, 199).Build());
  const auto Dump = DiskWithDumpPartition(Fixture.Folder, "dump.img", 80 * MiB);
  Fixture.This.Disks = {Fixture.Folder / "missing", Plain, Dump};
  ToolResult Result = Fixture.Run(CheckOptions{});
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Out.find(fmt::format("'{}', GPT partition 1: {} bytes", Dump, 80 * MiB)),
            std::string::npos)
      << Result.Out;
  EXPECT_EQ(Result.Out.find(Plain), std::string::npos) << Result.Out;

  Fixture.This.Disks = {Plain, Fixture.Folder / "missing"};
  Result = Fixture.Run(CheckOptions{});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_TRUE(
      Result.Err.starts_with(fmt::format("rawdump: no dump partition on any disk ('{}': ", Plain)))
      << Result.Err;
  EXPECT_NE(Result.Err.find(fmt::format("; '{}': ", Fixture.Folder / "missing")), std::string::npos)
      << Result.Err;
  EXPECT_NE(Result.Err.find("No such file or directory"), std::string::npos) << Result.Err;
  // The size a new partition needs is told all the same.
  EXPECT_NE(Result.Out.find(fmt::format("{} bytes (", SmallMachineNeeds)), std::string::npos)
      << Result.Out;
}

TEST(CheckTest, JsonGivesTheSizesAndEachPartitionsVerdict) {
  MachineFixture Fixture;
  SmallMemoryMap(Fixture);
  const auto Small = DiskWithDumpPartition(Fixture.Folder, "small.img", 32 * MiB);
  const auto Large = DiskWithDumpPartition(Fixture.Folder, "large.img", 80 * MiB);
  Fixture.This.Disks = {Small, Large};
  CheckOptions Check;
  Check.Json = true;
  ToolResult Result = Fixture.Run(Check);
  EXPECT_EQ(Result.ExitCode, 1);
  auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["NeededBytes"], fmt::format("{:#x}", SmallMachineNeeds));
  EXPECT_EQ(Json["MarginBytes"], "0x4000000");
  EXPECT_EQ(Json["Partitions"],
            nlohmann::json::array(
                {{{"Disk", Small}, {"Partition", 1}, {"Size", "0x2000000"}, {"Fits", false}},
                 {{"Disk", Large}, {"Partition", 1}, {"Size", "0x5000000"}, {"Fits", true}}}));
  EXPECT_EQ(Json["AllFit"], false);

  Fixture.This.Disks = {Fixture.Folder / "missing"};
  Result = Fixture.Run(Check);
  EXPECT_EQ(Result.ExitCode, 1);
  Json = nlohmann::json::parse(Result.Out);
  EXPECT_TRUE(Json["Problem"]["Message"].get<std::string>().starts_with("no dump partition"));
  EXPECT_FALSE(Json.contains("Partitions"));
}

// Where collect cannot read a dump in place, check says before arming
// whether the folder that gets the ELF core has room for one of this machine;
// its exit code stays the partitions' verdict.
TEST(CheckTest, SaysWhetherCollectHasRoomForTheCore) {
  MachineFixture Fixture;
  SmallMemoryMap(Fixture);
  const auto Disk = DiskWithDumpPartition(Fixture.Folder, "disk.img", 80 * MiB);
  Fixture.This.Disks = {Disk};
  std::vector<std::string> Asked;
  uint64_t Free = 0;
  Fixture.This.FreeBytes = [&](const std::string &Folder) {
    Asked.push_back(Folder);
    return Free;
  };
  const struct {
    const char *Name;
    std::optional<std::string> NotInPlace;
    std::string TemporaryFolder;
    uint64_t Free;
    int ExitCode;
    std::string Line;
  } Cases[] = {
      {.Name = "InPlace",
       .NotInPlace = std::nullopt,
       .TemporaryFolder = "",
       .Free = 0,
       .ExitCode = 0,
       .Line = "collect reads a dump in place (device-mapper): '/var/crash' needs room for "
               "makedumpfile's dump alone\n"},
      {.Name = "RoomForTheCore",
       .NotInPlace = "no dm here",
       .TemporaryFolder = "",
       .Free = SmallMachineNeeds,
       .ExitCode = 0,
       .Line = fmt::format("collect cannot read a dump in place here (no dm here): it writes the "
                           "ELF core, up to {} bytes (65.1 MiB), into '/var/crash', which has {} "
                           "bytes (65.0 MiB) free: enough\n",
                           SmallMachineNeeds, SmallMachineNeeds)},
      {.Name = "TooLittleInTheTemporaryFolder",
       .NotInPlace = "no dm here",
       .TemporaryFolder = Fixture.Folder / "scratch/new",
       .Free = SmallMachineNeeds - 1,
       .ExitCode = 0,
       .Line = fmt::format("into '{}', which has {} bytes (65.0 MiB) free: too little by 0.1 MiB: "
                           "free room there, or name a folder with room (--temp-dir DIR)\n",
                           Fixture.Folder / "scratch/new", SmallMachineNeeds - 1)},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fixture.This.InPlaceUnavailable = [&] { return Case.NotInPlace; };
    Free = Case.Free;
    Asked.clear();
    CheckOptions Check;
    Check.TemporaryFolder = Case.TemporaryFolder;
    const ToolResult Result = Fixture.Run(Check);
    EXPECT_EQ(Result.ExitCode, Case.ExitCode) << Result.Out << Result.Err;
    EXPECT_TRUE(Result.Out.ends_with(Case.Line)) << Result.Out;
    EXPECT_NE(Result.Out.find(": fits, "), std::string::npos) << Result.Out;
  }
  // A folder collect would make is asked of the nearest that exists.
  EXPECT_EQ(Asked, std::vector<std::string>{std::filesystem::path(Disk).parent_path()});
}

TEST(CheckTest, ANamedDiskIsNamedInItsErrors) {
  MachineFixture Fixture;
  SmallMemoryMap(Fixture);
  const auto Plain = Fixture.Folder / "plain.img";
  WriteFile(Plain, GptImageBuilder(512, 4096).Partition(LinuxFilesystemTypeGuid, 100, 199).Build());
  const struct {
    std::string Disk, Message;
  } Cases[] = {
      {Fixture.Folder / "missing", "cannot open: No such file or directory"},
      {Plain,
       "GPT header at offset 0x200: no dump partition (type "
       "66C9B323-F7FC-48B6-BF96-6F32E335A428)"},
  };
  for (const auto &Case : Cases) {
    CheckOptions Check;
    Check.Disk = Case.Disk;
    const ToolResult Result = Fixture.Run(Check);
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_EQ(Result.Err, fmt::format("rawdump: '{}': {}\n", Case.Disk, Case.Message));
  }
}

TEST(CheckTest, AnUnreadableMemoryMapIsNamed) {
  MachineFixture Fixture;
  Fixture.MapEntry(0, 0x0, 0xFFFFF, "System RAM");
  std::ofstream(std::filesystem::path(Fixture.This.MemoryMapFolder) / "0" / "end") << "later\n";
  CheckOptions Check;
  Check.Disk = DiskWithDumpPartition(Fixture.Folder, "disk.img", 80 * MiB);
  const ToolResult Result = Fixture.Run(Check);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(
      Result.Err,
      fmt::format("rawdump: '{}': 'later' is not an address\n",
                  (std::filesystem::path(Fixture.This.MemoryMapFolder) / "0" / "end").string()));
}

}  // namespace
