#include "crashdump/raw_dump_partition.h"

EFI_STATUS RawDumpPartition::Write(UINT64 Offset, UINT64 Size, const VOID *Buffer) const {
  return DiskIo_->WriteDisk(DiskIo_, MediaId_, Offset, Size, Buffer);
}

EFI_STATUS RawDumpPartition::Flush() const {
  const EFI_STATUS Status = BlockIo_->FlushBlocks(BlockIo_);
  return Status == EFI_DEVICE_ERROR || Status == EFI_NO_MEDIA ? Status : EFI_SUCCESS;
}

EFI_STATUS RawDumpPartition::WriteMemory(UINT64 Offset, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  UINT64 Done = 0;
  UINT64 Remaining = Pages;
  while (Remaining != 0) {
    const UINT64 Chunk = Remaining < ChunkPages_ ? Remaining : ChunkPages_;
    const UINT64 Size = Chunk * RawDumpPageSize;
    const VOID *Source = reinterpret_cast<const VOID *>(static_cast<UINTN>(Start + Done));
    EFI_STATUS Status = Write(Offset + Done, Size, Source);
    if (EFI_ERROR(Status)) {
      if (Chunk == 1) {
        return EFI_DEVICE_ERROR;
      }
      // Some devices refuse large transfers (OVMF's virtio-blk anything over
      // 1 GiB). Each failure at least halves the limit, so a whole dump
      // retries no more than about twenty times.
      ChunkPages_ = Chunk / 2;
      continue;
    }
    Done += Size;
    Remaining -= Chunk;
  }
  return EFI_SUCCESS;
}
