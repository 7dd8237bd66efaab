#include "crashdump/raw_dump_ranges.h"

#include "crashdump/page_presence.h"
#include "format/raw_dump_format.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"

namespace {

// Room for ranges that the buffer's own allocation may add (its guard pages).
constexpr UINT64 RangeSlack = 16;
constexpr int CollectTries = 4;

// Walks the ranges into Ranges (Capacity of them) and returns how many there
// are, which may be more than were stored.
UINT64 WalkRanges(const MemoryMapSnapshot &Snapshot, const PagingState &Paging,
                  RawDumpRange *Ranges, UINT64 Capacity) {
  UINT64 Count = 0;
  EFI_MEMORY_DESCRIPTOR Descriptor;
  for (UINTN Index = 0; Snapshot.NextDumped(&Index, &Descriptor);) {
    if (Descriptor.NumberOfPages == 0) {
      if (Count < Capacity) {
        Ranges[Count] = {Descriptor.PhysicalStart, 0};
      }
      ++Count;
      continue;
    }
    for (UINT64 Done = 0; Done < Descriptor.NumberOfPages;) {
      bool Present = false;
      const UINT64 Start = Descriptor.PhysicalStart + Done * RawDumpPageSize;
      const UINT64 Pages = PresenceRun(Paging, Start, Descriptor.NumberOfPages - Done, &Present);
      if (Present) {
        if (Count < Capacity) {
          Ranges[Count] = {Start, Pages};
        }
        ++Count;
      }
      Done += Pages;
    }
  }
  return Count;
}

}  // namespace

UINT64 RawDumpRangeList::Bytes() const {
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    Total += Ranges[Index].Pages * RawDumpPageSize;
  }
  return Total;
}

EFI_STATUS CollectRawDumpRanges(const MemoryMapSnapshot &Snapshot, const PagingState &Paging,
                                RawDumpRangeList *List) {
  UINT64 Expected = WalkRanges(Snapshot, Paging, nullptr, 0);
  for (int Try = 0; Try < CollectTries; ++Try) {
    const UINT64 Capacity = Expected + RangeSlack;
    // The image counts its sections in 32 bits.
    if (Capacity > 0xFFFFFFFFULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    PoolBuffer Buffer(AllocateBuffer(Capacity * sizeof(RawDumpRange)));
    if (Buffer.IsNull()) {
      return EFI_OUT_OF_RESOURCES;
    }
    const UINT64 Count = WalkRanges(Snapshot, Paging, Buffer.As<RawDumpRange>(), Capacity);
    if (Count <= Capacity) {
      List->Ranges = static_cast<RawDumpRange *>(Buffer.Release());
      List->Count = static_cast<UINT32>(Count);
      return EFI_SUCCESS;
    }
    Expected = Count;
  }
  return EFI_OUT_OF_RESOURCES;
}
