// check --from-dump: the memmap= reservations that keep Linux's early
// allocations out of the memory the dump boot's firmware used, from a test
// dump's trailer. The parameters alone go to stdout, for the boot loader's
// configuration; what each one covers and costs goes to stderr.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/commands/dump_boot_map_file.h"
#include "tools/rawdump/commands/memmap_proposal.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

// A kept map is small: a header, its section records and one map.
constexpr uint64_t LargestKeptMap = 64ull << 20;

// The floating-point divisor keeps the fraction: 1572864 bytes print as "1.5 MiB".
std::string Mib(uint64_t Bytes) { return fmt::format("{:.1f} MiB", Bytes / 1048576.0); }

// The newest dump-boot-map.<stamp> that collect kept in Folder's dump folders.
std::optional<std::pair<std::string, std::vector<DumpBootDescriptor>>> NewestKeptMap(
    const std::string &Folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> Names;
  std::error_code Error;
  for (const auto &Entry : fs::directory_iterator(Folder, Error)) {
    const std::string Name = Entry.path().filename().string();
    if (!Name.starts_with(".") && Entry.symlink_status(Error).type() == fs::file_type::directory) {
      Names.push_back(Name);
    }
  }
  // Stamps sort by time, and a stamp's -2 after it.
  std::sort(Names.rbegin(), Names.rend());
  for (const std::string &Name : Names) {
    const fs::path Path = fs::path(Folder) / Name / (DumpBootMapPrefix + Name);
    const fs::file_status Status = fs::symlink_status(Path, Error);
    if (Status.type() != fs::file_type::regular || fs::file_size(Path, Error) > LargestKeptMap) {
      continue;
    }
    try {
      const FileSource Kept(Path.string(), FileSource::Access::ReadOnly);
      if (auto Map = ReadDumpBootMapFile(ByteView(Kept))) {
        return std::pair(Path.string(), std::move(*Map));
      }
    } catch (const RawdumpError &) {
      // Unreadable: an older one may do.
    }
  }
  return std::nullopt;
}

// The dump boot's map: the image's trailer, the file collect kept of it, or,
// where the partition's dump was collected, the newest that collect kept.
std::vector<DumpBootDescriptor> DumpBootMap(const CheckFromDumpOptions &Options,
                                            const ImageContext &Context,
                                            const std::function<void(const std::string &)> &Say) {
  const DumpImage &Image = Context.Image;
  if (!Image.Problem) {
    DumpBootTrailerRead Read = ReadDumpBootTrailer(Image, Context.Location.Image);
    if (!Read.Trailer) {
      throw RawdumpError(fmt::format(
          "{}: without the dump boot's memory map there is nothing to propose; take a test dump "
          "with a driver that writes it",
          Read.Missing));
    }
    return std::move(Read.Trailer->Descriptors);
  }
  if (auto Kept = ReadDumpBootMapFile(Context.Location.Image)) {
    return std::move(*Kept);
  }
  if (!Image.Problem->NoDump) {
    RequireValid(Image);
  }
  const std::string &Crash = Options.CrashFolder;
  auto Kept = NewestKeptMap(Crash);
  if (!Kept) {
    throw RawdumpError(
        fmt::format("{}, and '{}' holds no {}<stamp> that collect keeps beside a dump it saved "
                    "(--crash-dir DIR): take a test dump",
                    Image.Problem->Message, Crash, DumpBootMapPrefix),
        ExitNoDump);
  }
  Say(fmt::format("{}: the dump was collected, so the map collect kept is read instead: '{}'",
                  Image.Problem->Message, Kept->first));
  return std::move(Kept->second);
}

}  // namespace

void RunCheckFromDump(const CheckFromDumpOptions &Options, const ImageContext &Context) {
  const auto Say = [&](const std::string &Message) {
    ReportError(Context.Output.Err, Context.ImagePath, Message);
  };
  const uint64_t Margin = Options.MemmapMargin;
  const MemmapProposal Proposal =
      ProposeMemmapReservations(DumpBootMap(Options, Context, Say), Margin);
  if (Proposal.Reservations.empty()) {
    Say("the dump boot's firmware held no memory that Linux allocates from: no reservation needed");
    return;
  }
  std::vector<std::string> Parameters;
  for (const MemmapReservation &Reservation : Proposal.Reservations) {
    Parameters.push_back(MemmapParameter(Reservation));
    Say(
        fmt::format("{}: {:#x} to {:#x}, {} of the firmware's loader and boot-services memory; "
                    "costs {}",
                    Parameters.back(), Reservation.Base, Reservation.Base + Reservation.Size - 1,
                    Mib(Reservation.FirmwareBytes), Mib(Reservation.Cost)));
  }
  const uint32_t Bound = Options.MemmapMostPercent;
  if (Proposal.Cost * 100 > Proposal.Ram * Bound) {
    throw RawdumpError(fmt::format(
        "together they would cost {} of the {} Linux could use ({:.1f}%), more than the bound of "
        "{}% of this machine's memory (--reserve-at-most PERCENT): reserved memory is lost to the "
        "running system, and a dump boot's firmware works in far less (64 MiB of 512 with OVMF), "
        "so this map is no firmware's footprint to keep Linux out of: nothing proposed",
        Mib(Proposal.Cost), Mib(Proposal.Ram),
        Proposal.Ram == 0 ? 100.0 : 100.0 * Proposal.Cost / Proposal.Ram, Bound));
  }
  Say(
      fmt::format("each run of it rounded out to {} MiB and widened by {} MiB on either side, "
                  "the highest by {} below, for what the firmware took and freed before the dump",
                  MemmapAlignment >> 20, MemmapGuard >> 20, Mib(std::max(Margin, MemmapGuard))));
  Say(
      fmt::format("together they cost {} of the {} Linux could use ({:.1f}%), for as long as it "
                  "runs; grub.cfg needs each $ written \\$, /etc/default/grub \\\\\\$",
                  Mib(Proposal.Cost), Mib(Proposal.Ram),
                  Proposal.Ram == 0 ? 0.0 : 100.0 * Proposal.Cost / Proposal.Ram));
  fmt::print(Context.Output.Out, "{}\n", fmt::join(Parameters, " "));
}
