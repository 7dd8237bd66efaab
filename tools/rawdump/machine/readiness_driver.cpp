// Readiness: the driver named by an active entry of DriverOrder, its file on
// the partition that entry names, and whether it ran at this boot.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/rawdump/machine/firmware_side.h"
#include "tools/rawdump/machine/load_options.h"
#include "tools/rawdump/machine/readiness.h"

namespace {

constexpr char DriverFile[] = "offline_dump.efi";
constexpr char CreateEntry[] =
    "copy /usr/lib/offline-dump/offline_dump.efi to the ESP's \\EFI\\offline_dump\\ and efibootmgr "
    "--driver --create --disk DISK --part N --loader '\\EFI\\offline_dump\\offline_dump.efi' "
    "--label offline_dump";

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char Letter) { return static_cast<char>(std::tolower(Letter)); });
  return Text;
}

bool NamesTheDriver(const LoadOption &Option) {
  const std::string Path = Lower(Option.FilePath);
  const size_t Slash = Path.find_last_of("\\/");
  return Path.substr(Slash == std::string::npos ? 0 : Slash + 1) == DriverFile;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
std::string Unescaped(const std::string &Field) {
  const auto Octal = [&](size_t Index) { return Field[Index] >= '0' && Field[Index] <= '7'; };
  std::string Text;
  for (size_t Index = 0; Index < Field.size(); ++Index) {
    if (Field[Index] == '\\' && Index + 3 < Field.size() && Octal(Index + 1) && Octal(Index + 2) &&
        Octal(Index + 3)) {
      Text += static_cast<char>(std::stoi(Field.substr(Index + 1, 3), nullptr, 8));
      Index += 3;
    } else {
      Text += Field[Index];
    }
  }
  return Text;
}

std::string Canonical(const std::string &Path) {
  std::error_code Error;
  const auto Resolved = std::filesystem::canonical(Path, Error);
  return Error ? Path : Resolved.string();
}

// Where the device is mounted first, or nothing.
std::optional<std::string> MountPointOf(const std::string &Device, const std::string &MountInfo) {
  std::ifstream File(MountInfo);
  std::string Line;
  while (std::getline(File, Line)) {
    std::istringstream Fields(Line);
    std::vector<std::string> Words;
    for (std::string Word; Fields >> Word;) {
      Words.push_back(Word);
    }
    // id, parent, major:minor, root, mount point, options, optional fields, "-", type, source.
    const auto Separator = std::find(Words.begin(), Words.end(), "-");
    if (Words.size() < 5 || Separator == Words.end() || Words.end() - Separator < 3) {
      continue;
    }
    if (Canonical(Unescaped(*(Separator + 2))) == Device) {
      return Unescaped(Words[4]);
    }
  }
  return std::nullopt;
}

ReadinessItem DriverOnTheEsp(const ReadinessContext &Context, const NumberedLoadOption &Numbered) {
  const LoadOption &Entry = Numbered.Option;
  const std::string Name = "driver on the ESP";
  const std::string Where =
      fmt::format("{} on the partition of GPT GUID {}", Entry.FilePath,
                  Entry.PartitionGuid.empty() ? "(none)" : Entry.PartitionGuid);
  if (Entry.PartitionGuid.empty()) {
    return Blocking(Name, fmt::format("Driver{:04X} names no GPT partition", Numbered.Number),
                    fmt::format("make the entry again: {}", CreateEntry));
  }
  const std::string Link =
      Context.Machine.Readiness.Dev + "/disk/by-partuuid/" + Entry.PartitionGuid;
  std::error_code Error;
  if (!std::filesystem::exists(Link, Error)) {
    return Blocking(
        Name, fmt::format("{}: no such partition on this machine's disks", Where),
        fmt::format("make the entry again for the ESP that holds the driver: {}", CreateEntry));
  }
  const std::string Device = Canonical(Link);
  const auto MountPoint = MountPointOf(Device, Context.Machine.Readiness.MountInfo);
  if (!MountPoint) {
    return Blocking(
        Name, fmt::format("{} ({}), which is not mounted", Where, Device),
        fmt::format("mount {} (Debian: on /boot/efi) so that its file can be checked", Device));
  }
  std::string Relative = Entry.FilePath;
  std::replace(Relative.begin(), Relative.end(), '\\', '/');
  const std::filesystem::path File =
      std::filesystem::path(*MountPoint) /
      Relative.substr(Relative.find_first_not_of('/') == std::string::npos
                          ? Relative.size()
                          : Relative.find_first_not_of('/'));
  if (!std::filesystem::is_regular_file(File, Error)) {
    return Blocking(
        Name, fmt::format("'{}' is missing ({} mounted on {})", File.string(), Device, *MountPoint),
        fmt::format("cp /usr/lib/offline-dump/offline_dump.efi '{}'", File.string()));
  }
  return Fine(
      Name, fmt::format("'{}' ({} bytes)", File.string(), std::filesystem::file_size(File, Error)));
}

// An entry and its file are not enough (Secure Boot refuses an unsigned
// image): the driver's sign of this boot tells whether it runs.
ReadinessItem DriverRunItem(const FirmwareSide &Side) {
  const std::string Name = "driver run";
  if (!Side.Ran) {
    return Blocking(Name, "the firmware did not run the driver at this boot",
                    *DriverNotRunReason(Side));
  }
  return Fine(Name, fmt::format("ran at this boot: record version {}, DumpCapable {}",
                                Side.Record->Version, Side.Record->DumpCapable));
}

std::vector<ReadinessItem> EntryItems(const ReadinessContext &Context) {
  const std::string Name = "driver entry";
  const std::string Efivars = Context.Machine.Readiness.Sysfs + "/firmware/efi/efivars";
  std::error_code Error;
  if (!std::filesystem::is_directory(Efivars, Error)) {
    return {Blocking(
        Name, fmt::format("no '{}': not booted through UEFI, or efivarfs not mounted", Efivars),
        fmt::format("mount -t efivarfs efivarfs {}", Efivars))};
  }
  const auto Options = DriverOptionsInOrder(Efivars);
  if (!Options) {
    return {Blocking(Name, "no DriverOrder: the firmware loads no driver", CreateEntry)};
  }
  const NumberedLoadOption *Inactive = nullptr;
  for (const NumberedLoadOption &Numbered : *Options) {
    const LoadOption &Option = Numbered.Option;
    if (!NamesTheDriver(Option)) {
      continue;
    }
    if (!Option.Active) {
      Inactive = Inactive ? Inactive : &Numbered;
      continue;
    }
    return {Fine(Name, fmt::format("Driver{:04X} \"{}\" in DriverOrder, active: {}",
                                   Numbered.Number, Option.Description, Option.FilePath)),
            DriverOnTheEsp(Context, Numbered)};
  }
  if (Inactive) {
    return {
        Blocking(Name,
                 fmt::format("Driver{:04X} \"{}\" names {} but is inactive", Inactive->Number,
                             Inactive->Option.Description, Inactive->Option.FilePath),
                 fmt::format("efibootmgr --driver --bootnum {:04X} --active", Inactive->Number))};
  }
  return {Blocking(
      Name,
      fmt::format("no entry of DriverOrder ({} entries) names {}", Options->size(), DriverFile),
      CreateEntry)};
}

}  // namespace

std::vector<ReadinessItem> CheckDriverEntry(const ReadinessContext &Context) {
  std::vector<ReadinessItem> Items = EntryItems(Context);
  if (Context.Machine.Firmware) {
    Items.push_back(DriverRunItem(Context.Machine.Firmware()));
  }
  return Items;
}
