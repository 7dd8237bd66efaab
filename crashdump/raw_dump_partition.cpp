#include "crashdump/raw_dump_partition.h"

EFI_STATUS RawDumpPartition::Write(UINT64 Offset, UINT64 Size, const VOID *Buffer) const {
  return DiskIo_->WriteDisk(DiskIo_, MediaId_, Offset, Size, Buffer);
}

UINT64 RawDumpPartition::Size() const {
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo_->Media;
  return (Media->LastBlock + 1) * Media->BlockSize;
}

EFI_STATUS RawDumpPartition::Flush() const {
  const EFI_STATUS Status = BlockIo_->FlushBlocks(BlockIo_);
  return Status == EFI_DEVICE_ERROR || Status == EFI_NO_MEDIA ? Status : EFI_SUCCESS;
}

EFI_STATUS RawDumpPartition::WriteMemory(UINT64 Offset, EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  UINT64 Done = 0;
  // Pages up to RetryEnd go out in pieces of at most RetryPages: the rest of
  // a chunk shorter than the limit that failed.
  UINT64 RetryEnd = 0;
  UINT64 RetryPages = 0;
  while (Done != Pages) {
    const bool Retrying = Done < RetryEnd;
    const UINT64 Limit = Retrying ? RetryPages : ChunkPages_;
    const UINT64 Left = (Retrying ? RetryEnd : Pages) - Done;
    const UINT64 Chunk = Left < Limit ? Left : Limit;
    const VOID *Source =
        reinterpret_cast<const VOID *>(static_cast<UINTN>(Start + Done * RawDumpPageSize));
    EFI_STATUS Status = Write(Offset + Done * RawDumpPageSize, Chunk * RawDumpPageSize, Source);
    if (EFI_ERROR(Status)) {
      if (Chunk == 1) {
        return EFI_DEVICE_ERROR;
      }
      if (Chunk == ChunkPages_) {
        // Some devices refuse large transfers (OVMF's virtio-blk anything
        // over 1 GiB). Each such failure halves the limit for the rest of
        // the dump, so a whole dump lowers it no more than twenty times.
        ChunkPages_ = Chunk / 2;
      } else {
        // A shorter chunk says nothing of the limit: only its own pages are
        // retried, in pieces halved at each failure, so no more than twenty
        // times either.
        if (!Retrying) {
          RetryEnd = Done + Chunk;
        }
        RetryPages = Chunk / 2;
      }
      continue;
    }
    Done += Chunk;
    if (Progress_ != nullptr) {
      Progress_->Advance(Chunk * RawDumpPageSize);
    }
  }
  return EFI_SUCCESS;
}
