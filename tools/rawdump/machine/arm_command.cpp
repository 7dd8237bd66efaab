// arm and disarm: the crash variables left as a crashed operating system
// would leave them, so that the next boot dumps, or the context taken away.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tools/rawdump/commands/disk_lock.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/dump_location.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/offline_variables.h"
#include "tools/rawdump/machine/running_vmcoreinfo.h"

namespace {

void Warn(Output &Output, std::string_view Message) {
  fmt::print(Output.Err, "rawdump: warning: {}\n", Message);
}

// The running kernel's VMCOREINFO address, or 0 (with a warning when the
// kernel has one that cannot be read) for no note.
uint64_t KernelOsData(const Machine &Machine, Output &Output) {
  const std::string &Path = Machine.VmcoreinfoLocationPath;
  std::ifstream File(Path);
  if (Path.empty() || !File) {
    return 0;
  }
  std::stringstream Text;
  Text << File.rdbuf();
  if (auto Location = ParseVmcoreinfoLocation(Text.str())) {
    return Location->Address;
  }
  Warn(Output, fmt::format("'{}' does not read as \"0x<address> <size>\": OsData left 0", Path));
  return 0;
}

// The copy is what to-elf falls back on when the dump boot overwrote the
// note; nothing to keep is no error for arm, which arms without it.
std::optional<size_t> KeepKernelVmcoreinfoText(const Machine &Machine) {
  if (Machine.VmcoreinfoLocationPath.empty() ||
      !std::filesystem::exists(Machine.VmcoreinfoLocationPath)) {
    return std::nullopt;
  }
  const std::string Text = VmcoreinfoTextOfCore(Machine.KernelCorePath);
  KeepVmcoreinfoText(Text, Machine.VmcoreinfoCopyPath);
  return Text.size();
}

void SayKept(const Machine &Machine, Output &Output, size_t Bytes) {
  fmt::print(Output.Out, "kept the running kernel's VMCOREINFO ({} bytes) in '{}'\n", Bytes,
             Machine.VmcoreinfoCopyPath);
}

// Arming goes on without the copy, as the dump itself is still worth having.
void KeepKernelVmcoreinfo(const Machine &Machine, Output &Output) {
  try {
    if (auto Bytes = KeepKernelVmcoreinfoText(Machine)) {
      SayKept(Machine, Output, *Bytes);
    }
  } catch (const RawdumpError &Error) {
    Warn(Output, fmt::format("{}: no copy of VMCOREINFO kept in '{}'", Error.what(),
                             Machine.VmcoreinfoCopyPath));
  }
}

// A dump still on a partition may be being collected: the next crash, once
// armed, would write over it. Arm waits for every disk that holds a dump
// partition, as the collect holds it until the dump is saved.
std::vector<DiskLock> LockDumpDisks(const Machine &Machine, Output &Output) {
  std::vector<DiskLock> Locks;
  for (const std::string &Path : Machine.Disks) {
    try {
      const FileSource Disk(Path, FileSource::Access::ReadOnly);
      if (LocateDump(Disk, std::nullopt, std::nullopt).Partition) {
        Locks.emplace_back(Disk, Path, Output.Err);
      }
    } catch (const RawdumpError &) {
      // A disk that cannot be read, or holds no dump partition, holds no dump.
    }
  }
  return Locks;
}

// Armed while the firmware side does not run, a crash is lost and its
// context stays in NVRAM: arm says so rather than "armed".
void RefuseWithoutTheDriver(const ArmOptions &Options, const Machine &Machine, Output &Output) {
  if (!Machine.Firmware) {
    return;
  }
  const FirmwareSide Side = Machine.Firmware();
  if (auto Reason = DriverNotRunReason(Side)) {
    if (!Options.Force) {
      throw RawdumpError(fmt::format(
          "the driver did not run at this boot: {}; nothing armed (--force arms all the same)",
          *Reason));
    }
    Warn(Output,
         fmt::format("the driver did not run at this boot: {}; arming as --force says", *Reason));
  }
}

}  // namespace

void RunArm(const ArmOptions &Options, Machine &Machine, Output &Output) {
  if (auto Reason = Machine.Variables.Unwritable()) {
    throw RawdumpError(fmt::format("{}: nothing written", *Reason));
  }
  RefuseWithoutTheDriver(Options, Machine, Output);
  const uint32_t Records = Options.Records.value_or(Machine.OnlineCpus);
  const std::array<uint8_t, 1> Capability{Options.Capability};
  const uint64_t OsDataValue = Options.OsData ? *Options.OsData : KernelOsData(Machine, Output);
  std::array<uint8_t, sizeof(uint64_t)> OsData{};
  std::memcpy(OsData.data(), &OsDataValue, OsData.size());
  const std::vector<DiskLock> Locks = LockDumpDisks(Machine, Output);
  // Kept before anything is armed, so no crash of this kernel finds it missing.
  KeepKernelVmcoreinfo(Machine, Output);
  Machine.Variables.Write(OfflineMemoryDumpUseCapabilityAsciiName, Capability);
  Machine.Variables.Write(OfflineMemoryDumpOsDataAsciiName, OsData);
  // The context is what the driver looks for at start-up: it goes last, so
  // no boot finds it without the two variables that steer the dump.
  try {
    Machine.Variables.Write(OfflineCpuContextAsciiName, ZeroedCpuContext(Records));
  } catch (const RawdumpError &Error) {
    throw RawdumpError(fmt::format("{}: {} and {} are set, but nothing is armed", Error.what(),
                                   OfflineMemoryDumpUseCapabilityAsciiName,
                                   OfflineMemoryDumpOsDataAsciiName));
  }
  fmt::print(Output.Out, "armed: {} with {} zeroed record{}, {} {:#04x}, {} {:#018x}\n",
             OfflineCpuContextAsciiName, Records, Records == 1 ? "" : "s",
             OfflineMemoryDumpUseCapabilityAsciiName, Options.Capability,
             OfflineMemoryDumpOsDataAsciiName, OsDataValue);
  if ((Options.Capability & 1) == 0) {
    fmt::print(Output.Out,
               "bit 0 of the capability is clear: the next boot deletes the context and resets "
               "without writing a dump\n");
  } else {
    fmt::print(Output.Out, "the next boot writes a dump to the dump partition and resets\n");
  }
}

void RunKeepVmcoreinfo(const Machine &Machine, Output &Output) {
  try {
    const auto Bytes = KeepKernelVmcoreinfoText(Machine);
    if (!Bytes) {
      throw RawdumpError(fmt::format("'{}' does not exist: this kernel has no VMCOREINFO to keep",
                                     Machine.VmcoreinfoLocationPath));
    }
    SayKept(Machine, Output, *Bytes);
  } catch (const RawdumpError &Error) {
    throw RawdumpError(fmt::format("{}: no copy of VMCOREINFO kept in '{}'", Error.what(),
                                   Machine.VmcoreinfoCopyPath));
  }
}

void RunDisarm(Machine &Machine, Output &Output) {
  if (auto Reason = Machine.Variables.Unwritable()) {
    throw RawdumpError(fmt::format("{}: nothing deleted", *Reason));
  }
  if (Machine.Variables.Delete(OfflineCpuContextAsciiName)) {
    fmt::print(Output.Out, "deleted {}: the next boot writes no dump\n",
               OfflineCpuContextAsciiName);
  } else {
    fmt::print(Output.Out, "no {}: nothing was armed\n", OfflineCpuContextAsciiName);
  }
}
