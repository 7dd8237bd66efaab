// Readiness: the service's mode and what it armed this boot, the panic hook
// and the CPUs it covers, kdump, and what the kernel does at a panic and an oops.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>

#include "tools/rawdump/common/parse_number.h"
#include "tools/rawdump/machine/readiness.h"

namespace {

constexpr char Restart[] = "systemctl restart offline-dump";

std::string Path(const ReadinessContext &Context, const std::string &Relative) {
  return Context.Machine.Readiness.Sysfs + Relative;
}

// Why the service, in mode module, armed as in mode variables this boot:
// the module could not be loaded. Nothing when it did not fall back.
std::optional<std::string> Fallback(const ReadinessContext &Context) {
  const auto Record = ReadServiceRecord(Context.Machine.Readiness.ServiceRecord);
  if (!Record || Context.Settings.Mode != "module") {
    return std::nullopt;
  }
  const auto Mode = Record->find("mode");
  const auto Why = Record->find("fallback");
  if (Mode == Record->end() || Mode->second != "module" || Why == Record->end()) {
    return std::nullopt;
  }
  return Why->second;
}

// The mode the service armed in: the settings', or variables where it fell back.
std::string ArmedMode(const ReadinessContext &Context) {
  return Fallback(Context) ? "variables" : Context.Settings.Mode;
}

ReadinessItem ModeItem(const ReadinessContext &Context) {
  const std::string Name = "mode";
  const std::string &Mode = Context.Settings.Mode;
  const std::string &File = Context.Machine.Readiness.ServiceSettings;
  if (!KnownServiceMode(Mode)) {
    return Blocking(Name,
                    fmt::format("OFFLINE_DUMP_MODE={} in {} is none of module, variables, "
                                "collect-only: the service fails and arms nothing",
                                Mode, File),
                    fmt::format("correct it in {}, then {}", File, Restart));
  }
  if (Mode == "collect-only") {
    return Blocking(
        Name, "collect-only: dumps are saved, nothing is armed",
        fmt::format("OFFLINE_DUMP_MODE=module (or variables) in {}, then {}", File, Restart));
  }
  return Fine(Name, Mode == "module"
                        ? "module: the panic hook leaves every CPU's registers at a panic"
                        : "variables: armed at boot, disarmed at a clean shutdown; any other "
                          "reset dumps, without registers");
}

ReadinessItem ServiceItem(const ReadinessContext &Context) {
  const std::string Name = "service";
  const auto Record = ReadServiceRecord(Context.Machine.Readiness.ServiceRecord);
  const std::string Why = "journalctl -b -u offline-dump says why";
  if (!Record) {
    return Blocking(
        Name, "offline-dump.service has not armed this boot",
        fmt::format("{} ({}; systemctl enable offline-dump to arm at every boot)", Restart, Why));
  }
  const auto Armed = Record->find("mode");
  const std::string ArmedMode = Armed == Record->end() ? std::string("?") : Armed->second;
  if (ArmedMode != Context.Settings.Mode) {
    return Blocking(Name,
                    fmt::format("started in mode {}, but the settings say {} now", ArmedMode,
                                Context.Settings.Mode),
                    fmt::format("{} to apply them", Restart));
  }
  std::vector<std::string> What;
  if (Record->contains("fallback")) {
    What.emplace_back("fell back to mode variables (see panic hook)");
  }
  if (Record->contains("module")) {
    What.emplace_back("loaded the panic hook");
  }
  if (Record->contains("post_notifiers")) {
    What.emplace_back("set crash_kexec_post_notifiers");
  }
  if (Record->contains("variables")) {
    What.emplace_back("armed the crash variables");
  }
  return Fine(
      Name, fmt::format("started in mode {} this boot{}", ArmedMode,
                        What.empty() ? std::string() : fmt::format(": {}", fmt::join(What, ", "))));
}

// Which of the online CPUs have a crash_notes address in the module's list,
// which is by CPU number, 0 for none.
std::vector<uint32_t> Uncovered(const std::vector<uint32_t> &Online, const std::string &Notes) {
  std::vector<bool> Covered;
  std::istringstream List(Notes);
  for (std::string Address; std::getline(List, Address, ',');) {
    const auto Value = ParseNumber(Address);
    Covered.push_back(Value && *Value != 0);
  }
  std::vector<uint32_t> Missing;
  for (const uint32_t Cpu : Online) {
    if (Cpu >= Covered.size() || !Covered[Cpu]) {
      Missing.push_back(Cpu);
    }
  }
  return Missing;
}

// The module's armed is Y only with crash_kexec_post_notifiers set and a
// crash note known for every present CPU (those it was given, and the others
// it finds at their per-CPU offsets); when N, the likely reason is named.
ReadinessItem ModuleItem(const ReadinessContext &Context) {
  const std::string Name = "panic hook";
  if (auto Why = Fallback(Context)) {
    return Advice(Name,
                  fmt::format("not loaded, so the service armed as in mode variables and a dump "
                              "holds no CPU registers: {}",
                              *Why),
                  fmt::format("do as that says, then {}", Restart));
  }
  if (Context.Settings.Mode != "module") {
    return Fine(Name, fmt::format("not used in mode {}", Context.Settings.Mode));
  }
  const std::string Module = Path(Context, "/module/offline_dump_panic");
  const auto Armed = FileText(Module + "/parameters/armed");
  if (!Armed) {
    return Blocking(Name, "offline_dump_panic is not loaded",
                    fmt::format("{}; if modprobe fails, dkms status offline-dump says whether "
                                "DKMS built it for this kernel (its headers are needed)",
                                Restart));
  }
  const auto Online =
      ParseCpuList(FileText(Path(Context, "/devices/system/cpu/online")).value_or(""));
  const auto Notes = FileText(Module + "/parameters/crash_notes");
  const std::vector<uint32_t> Unlisted =
      Online && Notes ? Uncovered(*Online, *Notes) : std::vector<uint32_t>{};
  const auto PostNotifiers =
      FileText(Path(Context, "/module/kernel/parameters/crash_kexec_post_notifiers"));
  if (*Armed != "Y") {
    if (PostNotifiers && *PostNotifiers != "Y") {
      return Blocking(Name,
                      "offline_dump_panic is loaded, but armed=N: crash_kexec_post_notifiers is "
                      "off, so the other CPUs' registers would not be saved",
                      fmt::format("{} (it sets it)", Restart));
    }
    if (!Unlisted.empty()) {
      return Blocking(Name,
                      fmt::format("offline_dump_panic is loaded, but armed=N: CPUs {} of the "
                                  "online {} have no crash note it knows",
                                  CpuListText(Unlisted), CpuListText(*Online)),
                      fmt::format("{} (it loads the module with every CPU's notes); "
                                  "journalctl -k -b | grep offline_dump_panic says more",
                                  Restart));
    }
    return Blocking(Name, fmt::format("offline_dump_panic is loaded, but armed={}", *Armed),
                    "journalctl -k -b | grep offline_dump_panic says why");
  }
  if (!Online || Online->empty()) {
    return Fine(Name, "offline_dump_panic loaded and armed");
  }
  return Fine(
      Name,
      fmt::format("offline_dump_panic armed, covering the online CPUs {}{}", CpuListText(*Online),
                  Unlisted.empty() ? std::string()
                                   : fmt::format(" (the notes of CPUs {} found at their "
                                                 "per-CPU offsets)",
                                                 CpuListText(Unlisted))));
}

ReadinessItem KdumpItem(const ReadinessContext &Context) {
  const std::string Name = "kdump";
  if (FileText(Path(Context, "/kernel/kexec_crash_loaded")).value_or("0") == "1") {
    return Blocking(Name, "a kdump crash kernel is loaded: it takes the panics, not the firmware",
                    "leave crashes to kdump, or unload it (kdump-config unload; systemctl disable "
                    "kdump-tools)");
  }
  return Fine(Name, "no crash kernel loaded");
}

// In mode variables the context must wait now; in the others a waiting one
// makes the next boot dump, clean shutdown or not.
ReadinessItem VariablesItem(const ReadinessContext &Context) {
  const std::string Name = "crash variables";
  if (auto Reason = Context.Machine.Variables.Unreadable()) {
    return Blocking(Name, *Reason, "boot through UEFI with efivarfs mounted");
  }
  const bool Waiting = Context.Machine.Variables.Read("OfflineCpuContext").has_value();
  if (ArmedMode(Context) == "variables") {
    return Waiting ? Fine(Name, "OfflineCpuContext waiting: any reset but a clean shutdown dumps")
                   : Blocking(Name, "OfflineCpuContext is not set: nothing is armed",
                              fmt::format("{} (it runs rawdump arm)", Restart));
  }
  return Waiting ? Advice(Name,
                          "OfflineCpuContext is waiting: the next boot dumps, even after a clean "
                          "shutdown",
                          "rawdump disarm, unless a test dump is meant")
                 : Fine(Name, "none waiting: the panic hook writes them at a panic");
}

}  // namespace

std::vector<ReadinessItem> CheckService(const ReadinessContext &Context) {
  return {ModeItem(Context), ServiceItem(Context), VariablesItem(Context)};
}

std::vector<ReadinessItem> CheckPanicHook(const ReadinessContext &Context) {
  return {ModuleItem(Context), KdumpItem(Context)};
}

std::vector<ReadinessItem> CheckKernelPanicSettings(const ReadinessContext &Context) {
  const std::string Sysctl = Context.Machine.Readiness.Proc + "/sys/kernel/";
  std::vector<ReadinessItem> Items;
  const auto Panic = FileText(Sysctl + "panic");
  const auto Seconds = Panic ? ParseNumber(*Panic) : std::nullopt;
  if (!Panic) {
    Items.push_back(Blocking("panic", "cannot read /proc/sys/kernel/panic", "run as root"));
  } else if (*Panic == "0") {
    Items.push_back(
        Blocking("panic",
                 "panic=0: after a panic the kernel waits forever instead of resetting "
                 "into the dump",
                 "add panic=10 to the kernel command line (Debian: GRUB_CMDLINE_LINUX in "
                 "/etc/default/grub, then update-grub), or sysctl kernel.panic=10 now"));
  } else {
    Items.push_back(
        Fine("panic", Seconds ? fmt::format("panic={}: resets {} s after a panic", *Panic, *Seconds)
                              : fmt::format("panic={}: resets at once", *Panic)));
  }
  const auto Oops = FileText(Sysctl + "panic_on_oops");
  if (Oops && *Oops == "0") {
    Items.push_back(Advice("panic_on_oops",
                           "0: an oops kills the task and the kernel runs on, so it is not dumped",
                           "sysctl kernel.panic_on_oops=1 (for every boot: a file in "
                           "/etc/sysctl.d/, or panic_on_oops=1 on the kernel command line)"));
  } else if (Oops) {
    Items.push_back(Fine("panic_on_oops", fmt::format("{}: an oops panics, and is dumped", *Oops)));
  }
  return Items;
}
