// status --all: whether the next crash of this machine would be dumped and
// saved, as one item a concern, each saying what it found and, unless it is
// ok, what to do. Each check is a function of its own, so that more can join
// the list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/rawdump/commands/command_output.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/service_settings.h"

struct ReadinessItem {
  std::string Name;
  bool Ok = false;
  std::string Found;  // what the check saw
  std::string ToDo;   // empty when Ok
  // Until it is done the next crash is not dumped at all; otherwise the dump
  // is taken, but less of it is kept or it may not be saved.
  bool Blocks = false;
};

inline ReadinessItem Fine(std::string Name, std::string Found) {
  return {std::move(Name), true, std::move(Found), {}, false};
}
inline ReadinessItem Blocking(std::string Name, std::string Found, std::string ToDo) {
  return {std::move(Name), false, std::move(Found), std::move(ToDo), true};
}
inline ReadinessItem Advice(std::string Name, std::string Found, std::string ToDo) {
  return {std::move(Name), false, std::move(Found), std::move(ToDo), false};
}

struct ReadinessContext {
  const Machine &Machine;
  const ServiceSettings &Settings;
};

using ReadinessCheck = std::function<std::vector<ReadinessItem>(const ReadinessContext &)>;

// In the order status --all shows them.
const std::vector<ReadinessCheck> &ReadinessChecks();

// Every check's items; a check that throws becomes an item that names why.
std::vector<ReadinessItem> CheckReadiness(const Machine &Machine);

// status's variables, then every item; JSON: status's members, "Readiness"
// (an array of {"Name", "Ok", "Found", "ToDo" (null when ok), "Blocks"}),
// "Ready" (no item blocks the dump) and "AllOk". Returns the exit code: 0
// when ready, 1 when an item blocks the next dump.
int RunStatusAll(const Machine &Machine, Output &Output, bool Json);

// The checks, each in the file of its concern.
std::vector<ReadinessItem> CheckDriverEntry(const ReadinessContext &Context);
std::vector<ReadinessItem> CheckService(const ReadinessContext &Context);
std::vector<ReadinessItem> CheckPanicHook(const ReadinessContext &Context);
std::vector<ReadinessItem> CheckKernelPanicSettings(const ReadinessContext &Context);
std::vector<ReadinessItem> CheckReservations(const ReadinessContext &Context);
std::vector<ReadinessItem> CheckDumpPartition(const ReadinessContext &Context);
std::vector<ReadinessItem> CheckCrashFolder(const ReadinessContext &Context);

// "0-3,8" as the kernel writes CPU lists; nothing when it is not one.
std::optional<std::vector<uint32_t>> ParseCpuList(const std::string &Text);
std::string CpuListText(const std::vector<uint32_t> &Cpus);
std::string ReadableBytes(uint64_t Bytes);
// A small file's text without its trailing newline (sysfs, procfs), or nothing
// when it cannot be read.
std::optional<std::string> FileText(const std::string &Path);
