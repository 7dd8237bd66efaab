// arm and disarm: the crash variables left as a crashed operating system
// would leave them, so that the next boot dumps, or the context taken away.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <array>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/offline_variables.h"

void RunArm(const Config &Settings, Machine &Machine, Output &Output) {
  if (auto Reason = Machine.Variables.Unwritable()) {
    throw RawdumpError(fmt::format("{}: nothing written", *Reason));
  }
  const uint32_t Records = Settings.ArmRecords.value_or(Machine.OnlineCpus);
  const std::array<uint8_t, 1> Capability{Settings.ArmCapability};
  std::array<uint8_t, sizeof(uint64_t)> OsData{};
  std::memcpy(OsData.data(), &Settings.ArmOsData, OsData.size());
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
             OfflineMemoryDumpUseCapabilityAsciiName, Settings.ArmCapability,
             OfflineMemoryDumpOsDataAsciiName, Settings.ArmOsData);
  if ((Settings.ArmCapability & 1) == 0) {
    fmt::print(Output.Out,
               "bit 0 of the capability is clear: the next boot deletes the context and resets "
               "without writing a dump\n");
  } else {
    fmt::print(Output.Out, "the next boot writes a dump to the dump partition and resets\n");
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
