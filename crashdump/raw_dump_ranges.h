// The image's memory ranges: each dumped descriptor of the map snapshot cut
// to the runs of pages that the page tables map. A descriptor all of whose
// pages are unmapped has none; one of 0 pages keeps its empty range.
#pragma once

#include "crashdump/raw_dump_memory_map.h"
#include "platform/paging.h"
#include "uefi/base_types.h"

struct RawDumpRange {
  EFI_PHYSICAL_ADDRESS Start;
  UINT64 Pages;
};

struct RawDumpRangeList {
  RawDumpRange *Ranges;  // a pool buffer
  UINT32 Count;

  UINT64 Bytes() const;
};

// Collects the ranges once, so that the section records and the data agree
// even when the tables change later (a guarded allocation unmaps pages).
// The buffer then belongs to the caller. EFI_OUT_OF_RESOURCES when it cannot
// be had, or when the ranges keep growing as it is allocated.
EFI_STATUS CollectRawDumpRanges(const MemoryMapSnapshot &Snapshot, const PagingState &Paging,
                                RawDumpRangeList *List);
