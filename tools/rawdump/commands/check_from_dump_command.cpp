// check --from-dump: the memmap= reservations that keep Linux's early
// allocations out of the memory the dump boot's firmware used, from a test
// dump's trailer. The parameters alone go to stdout, for the boot loader's
// configuration; what each one covers and costs goes to stderr.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/commands/memmap_proposal.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

// The floating-point divisor keeps the fraction: 1572864 bytes print as "1.5 MiB".
std::string Mib(uint64_t Bytes) { return fmt::format("{:.1f} MiB", Bytes / 1048576.0); }

}  // namespace

// Every explanation goes through Say to Err, and Out is written once, as the last step, so a run
// that throws or finds nothing to reserve leaves stdout empty.
void RunCheckFromDump(const CommandContext &Context) {
  RequireValid(Context.Image);
  const DumpBootTrailerRead Read = ReadDumpBootTrailer(Context.Image, Context.Location.Image);
  if (!Read.Trailer) {
    throw RawdumpError(fmt::format(
        "{}: without the dump boot's memory map there is nothing to propose; take a test dump "
        "with a driver that writes it",
        Read.Missing));
  }
  // In bytes. It only has an effect above MemmapGuard, because the proposal takes the larger of
  // the two below the highest run.
  const uint64_t Margin = Context.Settings.MemmapMargin;
  const MemmapProposal Proposal = ProposeMemmapReservations(Read.Trailer->Descriptors, Margin);
  const auto Say = [&](const std::string &Message) {
    ReportError(Context.Output.Err, Context.Settings.ImagePath, Message);
  };
  // A normal return, not an error: no line at all goes to Out, not even an empty one.
  if (Proposal.Reservations.empty()) {
    Say("the dump boot's firmware held no memory that Linux allocates from: no reservation needed");
    return;
  }
  std::vector<std::string> Parameters;
  for (const MemmapReservation &Reservation : Proposal.Reservations) {
    Parameters.push_back(MemmapParameter(Reservation));
    // The printed end is the last byte inside, hence the minus one: 42 MiB from 0x1d600000 reads
    // as 0x1d600000 to 0x1fffffff.
    Say(
        fmt::format("{}: {:#x} to {:#x}, {} of the firmware's loader and boot-services memory; "
                    "costs {}",
                    Parameters.back(), Reservation.Base, Reservation.Base + Reservation.Size - 1,
                    Mib(Reservation.FirmwareBytes), Mib(Reservation.Cost)));
  }
  // The max repeats the one in ProposeMemmapReservations and has to change with it, or the message
  // would state a width that was not used.
  Say(
      fmt::format("each run of it rounded out to {} MiB and widened by {} MiB on either side, "
                  "the highest by {} below, for what the firmware took and freed before the dump",
                  MemmapAlignment >> 20, MemmapGuard >> 20, Mib(std::max(Margin, MemmapGuard))));
  // A zero Ram prints 0.0% instead of dividing by it. After C++ unescaping the reader sees \$ for
  // grub.cfg and \\\$ for /etc/default/grub.
  Say(
      fmt::format("together they cost {} of the {} Linux could use ({:.1f}%), for as long as it "
                  "runs; grub.cfg needs each $ written \\$, /etc/default/grub \\\\\\$",
                  Mib(Proposal.Cost), Mib(Proposal.Ram),
                  Proposal.Ram == 0 ? 0.0 : 100.0 * Proposal.Cost / Proposal.Ram));
  fmt::print(Context.Output.Out, "{}\n", fmt::join(Parameters, " "));
}
