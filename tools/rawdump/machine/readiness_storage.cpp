// Readiness: the memmap= reservations in force against those the last dump
// boot's firmware called for, the dump partition's size, the last collected
// dump and the crash folder's room.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tools/rawdump/common/parse_number.h"
#include "tools/rawdump/machine/crash_folder.h"
#include "tools/rawdump/machine/dump_partition_fit.h"
#include "tools/rawdump/machine/readiness.h"

namespace {

struct Reservation {
  uint64_t Base;
  uint64_t Size;
};

// The kernel's memparse: a number with an optional K, M, G or T.
std::optional<uint64_t> MemoryNumber(std::string Text) {
  uint64_t Scale = 1;
  if (!Text.empty()) {
    const char Suffix = static_cast<char>(std::toupper(static_cast<unsigned char>(Text.back())));
    const std::string Suffixes = "KMGT";
    if (const size_t At = Suffixes.find(Suffix); At != std::string::npos) {
      Scale = uint64_t{1} << (10 * (At + 1));
      Text.pop_back();
    }
  }
  const auto Value = ParseNumber(Text);
  if (!Value || *Value > UINT64_MAX / Scale) {
    return std::nullopt;
  }
  return *Value * Scale;
}

// Every memmap=SIZE$BASE of a command line (several may share one
// parameter, comma-separated); the other memmap= forms reserve nothing.
std::vector<Reservation> Reservations(const std::string &CommandLine) {
  std::vector<Reservation> Found;
  std::istringstream Words(CommandLine);
  for (std::string Word; Words >> Word;) {
    if (!Word.starts_with("memmap=")) {
      continue;
    }
    std::istringstream Entries(Word.substr(7));
    for (std::string Entry; std::getline(Entries, Entry, ',');) {
      const size_t Dollar = Entry.find('$');
      if (Dollar == std::string::npos) {
        continue;
      }
      const auto Size = MemoryNumber(Entry.substr(0, Dollar));
      const auto Base = MemoryNumber(Entry.substr(Dollar + 1));
      if (Size && Base && *Size != 0) {
        Found.push_back({*Base, *Size});
      }
    }
  }
  return Found;
}

std::string Parameters(const std::vector<Reservation> &List) {
  std::vector<std::string> Words;
  Words.reserve(List.size());
  for (const Reservation &Each : List) {
    Words.push_back((Each.Size % (1u << 20)) == 0
                        ? fmt::format("memmap={}M${:#x}", Each.Size >> 20, Each.Base)
                        : fmt::format("memmap={:#x}${:#x}", Each.Size, Each.Base));
  }
  return Words.empty() ? std::string("none") : fmt::format("{}", fmt::join(Words, " "));
}

bool Covered(const Reservation &Wanted, std::vector<Reservation> InForce) {
  std::sort(InForce.begin(), InForce.end(), [](const Reservation &Left, const Reservation &Right) {
    return Left.Base < Right.Base;
  });
  uint64_t Reached = Wanted.Base;
  for (const Reservation &Each : InForce) {
    if (Each.Base <= Reached && Each.Base + Each.Size > Reached) {
      Reached = Each.Base + Each.Size;
    }
  }
  return Reached >= Wanted.Base + Wanted.Size;
}

// A folder name collect gives: the minute's stamp, and -N for later ones.
bool IsDumpFolder(const std::string &Name) {
  static const std::regex Stamp("[0-9]{12}(-[0-9]+)?");
  return std::regex_match(Name, Stamp);
}

// Newest first by stamp; within a minute -N counts up.
bool Newer(const std::string &Left, const std::string &Right) {
  const auto Suffix = [](const std::string &Name) {
    return Name.size() > 13 ? ParseNumber(Name.substr(13)).value_or(0) : 1;
  };
  const std::string LeftStamp = Left.substr(0, 12), RightStamp = Right.substr(0, 12);
  return LeftStamp != RightStamp ? LeftStamp > RightStamp : Suffix(Left) > Suffix(Right);
}

std::optional<uint64_t> SizeOf(const std::filesystem::path &File) {
  std::error_code Error;
  const uint64_t Size = std::filesystem::file_size(File, Error);
  return Error ? std::nullopt : std::optional(Size);
}

ReadinessItem LastDumpItem(const std::string &Folder) {
  const std::string Name = "last dump";
  std::error_code Error;
  std::vector<std::string> Dumps;
  for (const auto &Entry : std::filesystem::directory_iterator(Folder, Error)) {
    const std::string Base = Entry.path().filename().string();
    if (IsDumpFolder(Base) && Entry.is_directory(Error) &&
        std::filesystem::exists(Entry.path() / DumpIdentityFile, Error)) {
      Dumps.push_back(Base);
    }
  }
  if (Dumps.empty()) {
    return Fine(Name, fmt::format("none collected in '{}' yet", Folder));
  }
  std::sort(Dumps.begin(), Dumps.end(), Newer);
  const std::filesystem::path Newest = std::filesystem::path(Folder) / Dumps.front();
  const std::string Stamp = Dumps.front().substr(0, 12);
  const auto Dump = SizeOf(Newest / ("dump." + Stamp));
  const std::string Count =
      Dumps.size() == 1 ? std::string() : fmt::format(" (newest of {})", Dumps.size());
  if (Dump) {
    return Fine(Name, fmt::format("'{}'{}: dump.{} ({})", Newest.string(), Count, Stamp,
                                  ReadableBytes(*Dump)));
  }
  if (const auto Core = SizeOf(Newest / ("vmcore." + Stamp))) {
    return Advice(Name,
                  fmt::format("'{}'{}: vmcore.{} ({}), the ELF core in place of makedumpfile's "
                              "dump",
                              Newest.string(), Count, Stamp, ReadableBytes(*Core)),
                  "apt install makedumpfile (or see journalctl -u offline-dump for why it failed), "
                  "so that the next dump is saved filtered and compressed");
  }
  return Fine(Name, fmt::format("'{}'{}", Newest.string(), Count));
}

// The crash folder, or the nearest folder above it that exists (collect makes it).
std::string ExistingFolder(const std::string &Folder) {
  std::filesystem::path Path(Folder);
  std::error_code Error;
  while (!Path.empty() && !std::filesystem::is_directory(Path, Error) && Path.has_parent_path() &&
         Path.parent_path() != Path) {
    Path = Path.parent_path();
  }
  return Path.string();
}

}  // namespace

std::vector<ReadinessItem> CheckReservations(const ReadinessContext &Context) {
  const std::string Name = "reservations";
  const auto CommandLine = FileText(Context.Machine.Readiness.Proc + "/cmdline").value_or("");
  const std::vector<Reservation> InForce = Reservations(CommandLine);
  const auto Proposal = FileText(Context.Machine.Readiness.ReservationProposal);
  const std::string InForceText = fmt::format("in force: {}", Parameters(InForce));
  if (!Proposal) {
    return {Advice(Name, fmt::format("{}; none proposed yet", InForceText),
                   "take a test dump (offline-dump-boot test): the boot after it proposes the "
                   "memmap= reservations that keep the crash's data out of the dump boot's way")};
  }
  std::string From, Line;
  std::istringstream Lines(*Proposal);
  std::string ProposedLine;
  while (std::getline(Lines, Line)) {
    if (Line.starts_with("# ")) {
      From = Line.substr(2);
    } else {
      ProposedLine = Line;
    }
  }
  const std::vector<Reservation> Proposed = Reservations(ProposedLine);
  std::vector<Reservation> Missing;
  for (const Reservation &Each : Proposed) {
    if (!Covered(Each, InForce)) {
      Missing.push_back(Each);
    }
  }
  const std::string Found =
      fmt::format("{}; {}: {}", InForceText, From.empty() ? std::string("proposed") : From,
                  Parameters(Proposed));
  if (Missing.empty()) {
    return {Fine(Name, Found)};
  }
  return {Advice(Name, Found,
                 fmt::format("add {} to the kernel command line (grub.cfg needs each $ written "
                             "\\$, /etc/default/grub \\\\\\$), then reboot",
                             Parameters(Missing)))};
}

std::vector<ReadinessItem> CheckDumpPartition(const ReadinessContext &Context) {
  const std::string Name = "dump partition";
  const ImageEstimate Estimate = EstimateImage(Context.Machine);
  std::vector<FoundPartition> Found;
  try {
    Found = FindDumpPartitions(Context.Settings.Device, Context.Machine);
  } catch (const std::exception &Error) {
    return {Blocking(Name, Error.what(),
                     fmt::format("make a dump partition of at least {} (rawdump check says how "
                                 "large; the README shows sgdisk making one)",
                                 ReadableBytes(Estimate.NeededBytes)))};
  }
  // The driver writes to the first in the firmware's order, which may be any.
  for (const FoundPartition &Partition : Found) {
    if (Partition.Size < Estimate.NeededBytes) {
      return {Blocking(Name,
                       fmt::format("{}: {}, too small for this machine's image of {} and the "
                                   "margin",
                                   WhereText(Partition), ReadableBytes(Partition.Size),
                                   ReadableBytes(Estimate.ImageBytes)),
                       fmt::format("make it at least {}", ReadableBytes(Estimate.NeededBytes)))};
    }
  }
  return {Fine(Name, fmt::format("{}: {}, holds this machine's image of {} with the margin",
                                 WhereText(Found.front()), ReadableBytes(Found.front().Size),
                                 ReadableBytes(Estimate.ImageBytes)))};
}

std::vector<ReadinessItem> CheckCrashFolder(const ReadinessContext &Context) {
  const std::string &Folder = Context.Settings.CrashFolder;
  std::vector<ReadinessItem> Items{LastDumpItem(Folder)};
  const std::string Name = "crash folder room";
  const ImageEstimate Estimate = EstimateImage(Context.Machine);
  // collect writes the ELF core (about the image) before makedumpfile shrinks it.
  const uint64_t Needed = Estimate.ImageBytes * (Context.Settings.KeepRaw ? 2 : 1);
  const std::string Existing = ExistingFolder(Folder);
  uint64_t Free = 0;
  try {
    Free = Context.Machine.FreeBytes(Existing);
  } catch (const std::exception &Error) {
    Items.push_back(Advice(Name, Error.what(), "make the crash folder reachable"));
    return Items;
  }
  const std::string Found =
      fmt::format("'{}': {} free; saving a dump needs up to {}{}", Folder, ReadableBytes(Free),
                  ReadableBytes(Needed), Context.Settings.KeepRaw ? " with the raw image" : "");
  Items.push_back(Free >= Needed
                      ? Fine(Name, Found)
                      : Advice(Name, Found,
                               fmt::format("free {} there, or set OFFLINE_DUMP_CRASH_DIR to a "
                                           "larger filesystem: a dump that does not fit stays "
                                           "on the partition and nothing is armed",
                                           ReadableBytes(Needed - Free))));
  return Items;
}
