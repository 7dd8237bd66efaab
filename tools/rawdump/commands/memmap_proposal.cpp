#include "tools/rawdump/commands/memmap_proposal.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/rawdump/image/dump_boot_firmware.h"

namespace {

constexpr uint64_t LinuxOwnLowMemory = 1ull << 20;

// What Linux allocates from once the firmware is gone.
bool IsUsableByLinux(uint32_t Type) { return (Type >= 1 && Type <= 4) || Type == 7; }
bool IsFirmwareWorkspace(uint32_t Type) { return Type >= 1 && Type <= 4; }

uint64_t AlignDown(uint64_t Value) { return Value & ~(MemmapAlignment - 1); }
uint64_t AlignUp(uint64_t Value) {
  return Value > UINT64_MAX - (MemmapAlignment - 1) ? AlignDown(UINT64_MAX)
                                                    : AlignDown(Value + MemmapAlignment - 1);
}

// Bytes of [Base, End) in spans that Pick accepts.
template <typename Predicate>
uint64_t BytesWithin(const std::vector<MapSpan> &Spans, uint64_t Base, uint64_t End,
                     Predicate &&Pick) {
  uint64_t Bytes = 0;
  for (const MapSpan &Span : Spans) {
    const uint64_t From = std::max(Span.Base, Base), To = std::min(Span.End, End);
    if (From < To && Pick(Span.Type)) {
      Bytes += To - From;
    }
  }
  return Bytes;
}

}  // namespace

MemmapProposal ProposeMemmapReservations(const std::vector<DumpBootDescriptor> &Map,
                                         uint64_t Margin) {
  const std::vector<MapSpan> Spans = DisjointSpans(Map);
  struct Interval {
    uint64_t Base, End;
  };
  std::vector<Interval> Runs;
  uint64_t MemoryEnd = 0;
  for (const MapSpan &Span : Spans) {
    if (IsUsableByLinux(Span.Type) || IsFirmwareHeld(Span.Type)) {
      MemoryEnd = std::max(MemoryEnd, AlignUp(Span.End));
    }
    if (!IsFirmwareWorkspace(Span.Type) || Span.End <= LinuxOwnLowMemory) {
      continue;
    }
    const Interval Rounded{AlignDown(Span.Base), AlignUp(Span.End)};
    if (!Runs.empty() && Rounded.Base <= Runs.back().End) {
      Runs.back().End = std::max(Runs.back().End, Rounded.End);
    } else {
      Runs.push_back(Rounded);
    }
  }
  // Each run widened by the guard, the highest by the margin below it, kept
  // inside memory and above the first MiB; those that then touch are joined.
  std::vector<Interval> Reserved;
  for (size_t Index = 0; Index < Runs.size(); ++Index) {
    const uint64_t Below = Index + 1 == Runs.size() ? std::max(Margin, MemmapGuard) : MemmapGuard;
    const Interval Widened{
        std::max(AlignDown(Runs[Index].Base - std::min(Runs[Index].Base, Below)),
                 LinuxOwnLowMemory),
        std::min(Runs[Index].End + MemmapGuard, std::max(MemoryEnd, Runs[Index].End))};
    if (!Reserved.empty() && Widened.Base <= Reserved.back().End) {
      Reserved.back().End = std::max(Reserved.back().End, Widened.End);
    } else {
      Reserved.push_back(Widened);
    }
  }
  MemmapProposal Proposal;
  Proposal.Ram = BytesWithin(Spans, 0, UINT64_MAX, IsUsableByLinux);
  for (const Interval &Range : Reserved) {
    const MemmapReservation Reservation{
        Range.Base, Range.End - Range.Base,
        BytesWithin(Spans, Range.Base, Range.End, IsFirmwareWorkspace),
        BytesWithin(Spans, Range.Base, Range.End, IsUsableByLinux)};
    Proposal.Cost += Reservation.Cost;
    Proposal.Reservations.push_back(Reservation);
  }
  return Proposal;
}

std::string MemmapParameter(const MemmapReservation &Reservation) {
  // Linux reads the size with K, M or G after it; every size here is whole MiB.
  return fmt::format("memmap={}M${:#x}", Reservation.Size >> 20, Reservation.Base);
}
