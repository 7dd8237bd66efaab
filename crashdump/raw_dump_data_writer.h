// The ranges' data, written straight from physical memory. The pages are
// looked up in the page tables again as they are written: an allocation
// since the ranges were collected (the Disk I/O stack's, with heap guards)
// may have unmapped some, whose place in the image then holds zeroes.
#pragma once

#include "crashdump/raw_dump_partition.h"
#include "platform/paging.h"
#include "uefi/base_types.h"

class RawDumpDataWriter {
 public:
  RawDumpDataWriter(RawDumpPartition &Partition, const PagingState &Paging)
      : Partition_(Partition), Paging_(Paging) {}
  RawDumpDataWriter(const RawDumpDataWriter &) = delete;
  RawDumpDataWriter &operator=(const RawDumpDataWriter &) = delete;
  ~RawDumpDataWriter();

  // Pages pages from physical address Start at Offset; EFI_DEVICE_ERROR on
  // a failed write, EFI_OUT_OF_RESOURCES when no zeroed page can be had.
  EFI_STATUS Write(UINT64 Offset, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages);

 private:
  RawDumpPartition &Partition_;
  const PagingState &Paging_;
  UINT8 *ZeroPage_ = nullptr;  // taken when first needed
};
