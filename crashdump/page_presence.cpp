#include "crashdump/page_presence.h"

namespace {

constexpr UINT64 EntryPresent = 1;
constexpr UINT64 EntryLargePage = 1ULL << 7;
constexpr UINT32 PageShift = 12;
constexpr UINT32 IndexBits = 9;
// Large pages exist at the 1 GiB and 2 MiB levels only.
constexpr UINT32 LargestLeafShift = 30;

// Whether the page at Address is mapped, and the bytes from Address to the
// end of the table entry that says so (all of them share the answer).
bool EntryPresence(const PagingState &Paging, UINT64 Address, UINT64 *SpanBytes) {
  const UINT32 TopShift = PageShift + IndexBits * (Paging.Levels - 1);
  // Beyond the linear addresses the tables can map: never identity-mapped.
  if ((Address >> (TopShift + IndexBits)) != 0) {
    *SpanBytes = ~0ULL;
    return false;
  }
  UINT64 Table = Paging.Root;
  for (UINT32 Shift = TopShift;; Shift -= IndexBits) {
    const UINT64 Index = (Address >> Shift) & ((1ULL << IndexBits) - 1);
    const UINT64 Entry =
        reinterpret_cast<const volatile UINT64 *>(static_cast<UINTN>(Table))[Index];
    *SpanBytes = (((Address >> Shift) + 1) << Shift) - Address;
    if ((Entry & EntryPresent) == 0) {
      return false;
    }
    if (Shift == PageShift || (Shift <= LargestLeafShift && (Entry & EntryLargePage) != 0)) {
      return true;
    }
    Table = Entry & Paging.TableAddressMask;
  }
}

}  // namespace

UINT64 PresenceRun(const PagingState &Paging, UINT64 Address, UINT64 MaxPages, bool *Present) {
  if (!Paging.Enabled) {
    *Present = true;
    return MaxPages;
  }
  UINT64 Pages = 0;
  UINT64 SpanBytes = 0;
  *Present = EntryPresence(Paging, Address, &SpanBytes);
  for (;;) {
    const UINT64 SpanPages = SpanBytes >> PageShift;
    if (SpanPages >= MaxPages - Pages) {
      return MaxPages;
    }
    Pages += SpanPages;
    if (EntryPresence(Paging, Address + (Pages << PageShift), &SpanBytes) != *Present) {
      return Pages;
    }
  }
}
