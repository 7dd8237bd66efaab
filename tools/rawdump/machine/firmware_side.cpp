#include "tools/rawdump/machine/firmware_side.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "startup/driver_run_variable.h"
#include "uefi/load_option.h"
#include "uefi/runtime_services.h"

namespace {

constexpr char DriverFileName[] = "offline_dump.efi";
constexpr char InstallHint[] = "offline-dump-install-driver";

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Text;
}

bool NamesTheDriver(const LoadOption &Option) {
  const std::string Path = Lower(Option.FilePath);
  const std::string Name = DriverFileName;
  return Path.size() >= Name.size() &&
         Path.compare(Path.size() - Name.size(), Name.size(), Name) == 0 &&
         (Path.size() == Name.size() || Path[Path.size() - Name.size() - 1] == '\\');
}

std::optional<bool> ByteFlag(const FirmwareVariables &Variables, const char *Name) {
  const auto Variable = Variables.Read(EFI_GLOBAL_VARIABLE, Name);
  if (!Variable || Variable->Bytes.size() != 1) {
    return std::nullopt;
  }
  return Variable->Bytes[0] != 0;
}

void ReadRun(const FirmwareVariables &Variables, FirmwareSide &Side) {
  const auto Variable = Variables.Read(OfflineDumpConfigTableGuid, DriverRunVariableAsciiName);
  if (!Variable) {
    return;
  }
  if ((Variable->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    Side.RunProblem = fmt::format("{} is non-volatile, so the driver did not leave it",
                                  DriverRunVariableAsciiName);
    return;
  }
  if (Variable->Bytes.size() != DriverRunVariableSize) {
    Side.RunProblem =
        fmt::format("{} holds {} bytes, not the record's {}", DriverRunVariableAsciiName,
                    Variable->Bytes.size(), DriverRunVariableSize);
    return;
  }
  DriverRecord Record{};
  std::memcpy(&Record.Version, Variable->Bytes.data() + offsetof(OfflineDumpConfigTable, Version),
              4);
  std::memcpy(&Record.CrashContextPresent,
              Variable->Bytes.data() + offsetof(OfflineDumpConfigTable, CrashContextPresent), 4);
  std::memcpy(&Record.DumpCapable,
              Variable->Bytes.data() + offsetof(OfflineDumpConfigTable, DumpCapable), 4);
  std::memcpy(&Record.DumpAttempts,
              Variable->Bytes.data() + offsetof(OfflineDumpConfigTable, DumpAttempts), 4);
  Side.Ran = true;
  Side.Record = Record;
}

void ReadEntry(const FirmwareVariables &Variables, FirmwareSide &Side) {
  std::vector<uint16_t> Order;
  if (const auto Variable = Variables.Read(EFI_GLOBAL_VARIABLE, "DriverOrder")) {
    Order = ParseDriverOrder(Variable->Bytes);
  }
  std::vector<DriverEntry> Found;
  for (const std::string &Name : Variables.Names(EFI_GLOBAL_VARIABLE)) {
    if (Name.size() != 10 || Name.rfind("Driver", 0) != 0 ||
        !std::all_of(Name.begin() + 6, Name.end(),
                     [](unsigned char C) { return std::isxdigit(C); })) {
      continue;
    }
    const auto Variable = Variables.Read(EFI_GLOBAL_VARIABLE, Name);
    if (!Variable) {
      continue;
    }
    const auto Option = ParseLoadOption(Variable->Bytes);
    if (!Option || !NamesTheDriver(*Option)) {
      continue;
    }
    const auto Number = static_cast<uint16_t>(std::stoul(Name.substr(6), nullptr, 16));
    Found.push_back(
        {Number, *Option, std::find(Order.begin(), Order.end(), Number) != Order.end()});
  }
  // The entry the firmware would load, if any does: in DriverOrder and active first.
  std::stable_sort(Found.begin(), Found.end(), [](const DriverEntry &A, const DriverEntry &B) {
    return std::pair(A.InOrder && A.Option.Active, A.InOrder) >
           std::pair(B.InOrder && B.Option.Active, B.InOrder);
  });
  if (!Found.empty()) {
    Side.Entry = Found.front();
  }
}

void FindFile(const std::vector<EspMount> &Mounts, FirmwareSide &Side) {
  if (!Side.Entry) {
    return;
  }
  std::string Relative = Side.Entry->Option.FilePath;
  std::replace(Relative.begin(), Relative.end(), '\\', '/');
  for (const EspMount &Mount : Mounts) {
    if (Side.Entry->Option.PartitionNumber && Mount.PartitionNumber &&
        *Side.Entry->Option.PartitionNumber != *Mount.PartitionNumber) {
      continue;
    }
    const std::string Candidate = Mount.MountPoint + Relative;
    if (std::filesystem::is_regular_file(Candidate)) {
      Side.EspMountPoint = Mount.MountPoint;
      Side.FilePath = Candidate;
      Side.Signature = ReadPeSignature(Candidate);
      return;
    }
    if (Side.EspMountPoint.empty()) {
      Side.EspMountPoint = Mount.MountPoint;
    }
  }
}

std::string EntryName(const FirmwareSide &Side) { return DriverOptionName(Side.Entry->Number); }

}  // namespace

FirmwareSide ReadFirmwareSide(const FirmwareVariables &Variables,
                              const std::vector<EspMount> &Mounts) {
  FirmwareSide Side;
  ReadRun(Variables, Side);
  Side.SecureBoot = ByteFlag(Variables, "SecureBoot");
  Side.SetupMode = ByteFlag(Variables, "SetupMode");
  ReadEntry(Variables, Side);
  FindFile(Mounts, Side);
  return Side;
}

std::optional<std::string> UnsignedUnderSecureBoot(const FirmwareSide &Side) {
  if (Side.SecureBoot != true || !Side.Signature ||
      Side.Signature->Verdict == PeSignature::Kind::Signed) {
    return std::nullopt;
  }
  return fmt::format(
      "Secure Boot is on and '{}' carries no Authenticode signature ({}): the firmware refuses "
      "to load it; sign it with a key in db (OFFLINE_DUMP_SIGNING_KEY and "
      "OFFLINE_DUMP_SIGNING_CERT in /etc/default/offline-dump, then {}) and reboot",
      Side.FilePath, Side.Signature->Detail, InstallHint);
}

std::optional<std::string> DriverNotRunReason(const FirmwareSide &Side) {
  if (Side.Ran) {
    return std::nullopt;
  }
  const std::string Problem = Side.RunProblem.empty() ? "" : Side.RunProblem + "; ";
  if (!Side.Entry) {
    return fmt::format("{}no Driver#### entry loads {}: install it with {} and reboot", Problem,
                       DriverFileName, InstallHint);
  }
  const std::string Entry = EntryName(Side);
  if (!Side.Entry->InOrder) {
    return fmt::format("{}{} loads {} but DriverOrder does not name it: run {} and reboot", Problem,
                       Entry, DriverFileName, InstallHint);
  }
  if (!Side.Entry->Option.Active) {
    return fmt::format("{}{} is not active (efibootmgr --driver -b {:04X} -a) : reboot after",
                       Problem, Entry, Side.Entry->Number);
  }
  if (!Side.EspMountPoint.empty() && Side.FilePath.empty()) {
    return fmt::format(
        "{}'{}', which {} loads, is not on the ESP mounted at '{}': run {} and "
        "reboot",
        Problem, Side.Entry->Option.FilePath, Entry, Side.EspMountPoint, InstallHint);
  }
  if (auto Unsigned = UnsignedUnderSecureBoot(Side)) {
    return Problem + *Unsigned;
  }
  const std::string Where = Side.FilePath.empty() ? fmt::format("'{}' (no mounted ESP shows it)",
                                                                Side.Entry->Option.FilePath)
                                                  : fmt::format("'{}'", Side.FilePath);
  return fmt::format(
      "{}{} names {} but the firmware did not run it at this boot: if it was installed during "
      "this boot, reboot{}",
      Problem, Entry, Where,
      Side.SecureBoot == true ? "; else Secure Boot refused it: sign it with a key that db holds"
                              : "");
}

std::vector<std::pair<std::string, std::string>> FirmwareSideLines(const FirmwareSide &Side) {
  std::vector<std::pair<std::string, std::string>> Lines;
  if (Side.Ran) {
    Lines.emplace_back("Driver",
                       fmt::format("ran at this boot: record version {}, CrashContextPresent {}, "
                                   "DumpCapable {}, DumpAttempts {}",
                                   Side.Record->Version, Side.Record->CrashContextPresent,
                                   Side.Record->DumpCapable, Side.Record->DumpAttempts));
  } else {
    Lines.emplace_back("Driver", "did not run at this boot: " + *DriverNotRunReason(Side));
  }
  if (Side.Entry) {
    const auto &Option = Side.Entry->Option;
    Lines.emplace_back(
        EntryName(Side),
        fmt::format(
            "{}, {}: '{}'{}", Option.Active ? "active" : "inactive",
            Side.Entry->InOrder ? "in DriverOrder" : "not in DriverOrder", Option.FilePath,
            Option.PartitionNumber
                ? fmt::format(" on partition {} {}", *Option.PartitionNumber, Option.PartitionGuid)
                : std::string()));
  }
  if (Side.Signature) {
    Lines.emplace_back("Driver file",
                       fmt::format("'{}': {}", Side.FilePath, Side.Signature->Detail));
  }
  const auto Flag = [](std::optional<bool> Value) {
    return Value ? (*Value ? "on" : "off") : "unknown";
  };
  Lines.emplace_back("SecureBoot",
                     fmt::format("{} (SetupMode {})", Flag(Side.SecureBoot), Flag(Side.SetupMode)));
  return Lines;
}

nlohmann::ordered_json DriverJson(const FirmwareSide &Side) {
  nlohmann::ordered_json Driver;
  Driver["RanThisBoot"] = Side.Ran;
  Driver["Record"] =
      Side.Record
          ? nlohmann::ordered_json{{"Version", Side.Record->Version},
                                   {"CrashContextPresent", Side.Record->CrashContextPresent},
                                   {"DumpCapable", Side.Record->DumpCapable},
                                   {"DumpAttempts", Side.Record->DumpAttempts}}
          : nullptr;
  const auto Reason = DriverNotRunReason(Side);
  Driver["NotRunReason"] = Reason ? nlohmann::ordered_json(*Reason) : nullptr;
  if (Side.Entry) {
    const auto &Option = Side.Entry->Option;
    Driver["Entry"] = {
        {"Name", EntryName(Side)},
        {"Active", Option.Active},
        {"InDriverOrder", Side.Entry->InOrder},
        {"FilePath", Option.FilePath},
        {"Partition",
         Option.PartitionNumber ? nlohmann::ordered_json(*Option.PartitionNumber) : nullptr},
        {"PartitionGuid", Option.PartitionGuid}};
  } else {
    Driver["Entry"] = nullptr;
  }
  Driver["File"] =
      Side.Signature
          ? nlohmann::ordered_json{{"Path", Side.FilePath},
                                   {"Signed", Side.Signature->Verdict == PeSignature::Kind::Signed},
                                   {"Detail", Side.Signature->Detail}}
          : nullptr;
  return Driver;
}

nlohmann::ordered_json SecureBootJson(const FirmwareSide &Side) {
  const auto Flag = [](std::optional<bool> Value) {
    return Value ? nlohmann::ordered_json(*Value) : nullptr;
  };
  return {{"Enabled", Flag(Side.SecureBoot)}, {"SetupMode", Flag(Side.SetupMode)}};
}

std::vector<EspMount> SystemEspMounts() {
  std::vector<EspMount> Mounts;
  std::ifstream Table("/proc/self/mounts");
  std::string Line;
  while (std::getline(Table, Line)) {
    std::istringstream Fields(Line);
    std::string Device, Point, Type;
    if (!(Fields >> Device >> Point >> Type) || (Type != "vfat" && Type != "msdos")) {
      continue;
    }
    EspMount Mount{Device, std::nullopt, Point == "/" ? "" : Point};
    const std::filesystem::path Name = std::filesystem::path(Device).filename();
    std::ifstream Number(std::filesystem::path("/sys/class/block") / Name / "partition");
    uint32_t Value = 0;
    if (Number >> Value) {
      Mount.PartitionNumber = Value;
    }
    Mounts.push_back(std::move(Mount));
  }
  return Mounts;
}
