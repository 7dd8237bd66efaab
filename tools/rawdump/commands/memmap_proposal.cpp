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
  std::vector<Interval> Reserved;
  for (const MapSpan &Span : Spans) {
    if (!IsFirmwareWorkspace(Span.Type) || Span.End <= LinuxOwnLowMemory) {
      continue;
    }
    const Interval Rounded{std::max(AlignDown(Span.Base), LinuxOwnLowMemory), AlignUp(Span.End)};
    if (!Reserved.empty() && Rounded.Base <= Reserved.back().End) {
      Reserved.back().End = std::max(Reserved.back().End, Rounded.End);
    } else {
      Reserved.push_back(Rounded);
    }
  }
  if (!Reserved.empty()) {
    Interval &Top = Reserved.back();
    Top.Base = std::max(AlignDown(Top.Base - std::min(Top.Base, Margin)), LinuxOwnLowMemory);
    // The margin may reach the reservation below it.
    while (Reserved.size() > 1 && Reserved[Reserved.size() - 2].End >= Reserved.back().Base) {
      Reserved[Reserved.size() - 2].End = Reserved.back().End;
      Reserved.pop_back();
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
