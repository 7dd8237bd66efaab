// What a raw dump image holds, read before its first write: the memory map
// snapshot, its ranges as the page tables map them, the crash's processor
// context and the header they make. The section records and the data are
// then written from the same ranges, even when the page tables change on the
// way (a guarded allocation unmaps pages).
#pragma once

#include "crashdump/raw_dump_memory_map.h"
#include "crashdump/raw_dump_ranges.h"
#include "format/raw_dump_format.h"
#include "platform/paging.h"
#include "platform/pool_buffer.h"
#include "uefi/base_types.h"

class RawDumpContents {
 public:
  RawDumpContents() = default;
  RawDumpContents(const RawDumpContents &) = delete;
  RawDumpContents &operator=(const RawDumpContents &) = delete;

  // The status of the memory map's read or of the ranges' collection; a
  // context that cannot be had is left out of the image.
  EFI_STATUS Read();

  const MemoryMapSnapshot &Snapshot() const { return Snapshot_; }
  const PagingState &Paging() const { return Paging_; }
  const RawDumpRangeList &Ranges() const { return Ranges_; }
  bool HasContext() const { return !Context_.IsNull(); }
  // The context's records, past the variable's count field.
  const UINT8 *ContextRecords() const { return Context_.As() + RawDumpContextRecordsOffset; }
  UINT32 ContextCount() const { return ContextCount_; }
  UINT64 ContextBytes() const;
  // The ranges' records, then the context's when there is one.
  UINT32 SectionCount() const;
  // The image's bytes: header, records, the ranges' data, the context.
  UINT64 DumpSize() const;
  const RawDumpHeader &Header() const { return Header_; }

 private:
  MemoryMapSnapshot Snapshot_{};
  PoolBuffer Map_{nullptr};
  PagingState Paging_{};
  RawDumpRangeList Ranges_{};
  PoolBuffer RangeBuffer_{nullptr};
  PoolBuffer Context_{nullptr};
  UINT32 ContextCount_ = 0;
  RawDumpHeader Header_{};
};
