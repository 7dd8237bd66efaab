// The dump partition as the writer uses it: Disk I/O writes with the media's
// id, physical memory written straight from its addresses in chunks, and
// Block I/O flushes of the device's write cache.
#pragma once

#include "crashdump/dump_progress.h"
#include "format/raw_dump_format.h"
#include "uefi/base_types.h"
#include "uefi/block_io.h"
#include "uefi/disk_io.h"

class RawDumpPartition {
 public:
  RawDumpPartition(EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_DISK_IO_PROTOCOL *DiskIo, UINT32 MediaId)
      : BlockIo_(BlockIo), DiskIo_(DiskIo), MediaId_(MediaId) {}

  EFI_STATUS Write(UINT64 Offset, UINT64 Size, const VOID *Buffer) const;

  // The partition's bytes, as its media's blocks count them.
  UINT64 Size() const;

  // Makes every write so far durable. EFI_DEVICE_ERROR or EFI_NO_MEDIA when
  // the device says it could not; any other status is EFI_SUCCESS, since a
  // device without a write cache may have nothing to flush and say so
  // (EFI_UNSUPPORTED).
  EFI_STATUS Flush() const;

  // Writes Pages pages from physical address Start at Offset, in as few
  // writes as the chunk limit allows. A failed write of more than one page
  // is retried with half as many: when it was as long as the limit, the
  // halved limit holds for the rest of the dump; when shorter, only that
  // chunk goes out in smaller pieces. A failed single-page write is
  // EFI_DEVICE_ERROR.
  EFI_STATUS WriteMemory(UINT64 Offset, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages);

  // Told of every chunk of memory written from now on.
  VOID ReportTo(DumpProgress *Progress) { Progress_ = Progress; }

 private:
  EFI_BLOCK_IO_PROTOCOL *BlockIo_;
  EFI_DISK_IO_PROTOCOL *DiskIo_;
  UINT32 MediaId_;
  UINT64 ChunkPages_ = RawDumpMaxChunkPages;
  DumpProgress *Progress_ = nullptr;
};
