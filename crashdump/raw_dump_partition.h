// The dump partition as the writer uses it: Disk I/O writes with the media's
// id, and physical memory written straight from its addresses in chunks.
#pragma once

#include "crashdump/raw_dump_format.h"
#include "uefi/base_types.h"
#include "uefi/disk_io.h"

class RawDumpPartition {
 public:
  RawDumpPartition(EFI_DISK_IO_PROTOCOL *DiskIo, UINT32 MediaId)
      : DiskIo_(DiskIo), MediaId_(MediaId) {}

  EFI_STATUS Write(UINT64 Offset, UINT64 Size, const VOID *Buffer) const;

  // Writes Pages pages from physical address Start at Offset, in as few
  // writes as the chunk limit allows. A failed write of more than one page
  // is retried with half as many, and the smaller limit holds for the rest of
  // the dump; a failed single-page write is EFI_DEVICE_ERROR.
  EFI_STATUS WriteMemory(UINT64 Offset, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages);

 private:
  EFI_DISK_IO_PROTOCOL *DiskIo_;
  UINT32 MediaId_;
  UINT64 ChunkPages_ = RawDumpMaxChunkPages;
};
