/*
 * Splits each write at block boundaries: whole blocks go to the medium in one transfer, and partly
 * covered ones at either end go through ReadModifyWrite. Reads pass straight through and are not
 * counted.
 */
#include "tests/fake_firmware/block_device_storage.h"

#include <algorithm>
#include <cstring>
#include <vector>

void BlockDeviceStorage::Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const {
  Medium_->Read(Offset, Length, Out);
}

// The range must lie inside Block, since the copy goes into a buffer of one block.
void BlockDeviceStorage::ReadModifyWrite(uint64_t Block, uint64_t Offset, uint64_t Length,
                                         const uint8_t *In) {
  std::vector<uint8_t> Bytes(BlockSize_);
  const uint64_t Start = Block * BlockSize_;
  Medium_->Read(Start, BlockSize_, Bytes.data());
  std::memcpy(Bytes.data() + (Offset - Start), In, Length);
  Medium_->Write(Start, BlockSize_, Bytes.data());
  ++Counts_.PartialBlocks;
}

void BlockDeviceStorage::Write(uint64_t Offset, uint64_t Length, const uint8_t *In) {
  if (Length == 0) {
    return;
  }
  ++Counts_.Writes;
  const uint64_t End = Offset + Length;
  // With 512-byte blocks, 1000 bytes at offset 100 give FirstWhole 512 and EndWhole 1024: a head
  // of 412 bytes, one whole block and a tail of 76.
  const uint64_t FirstWhole = (Offset + BlockSize_ - 1) / BlockSize_ * BlockSize_;
  const uint64_t EndWhole = End / BlockSize_ * BlockSize_;
  if (FirstWhole >= EndWhole) {
    // No whole block: one partial block, or the ends of two.
    const uint64_t Split = std::min(End, (Offset / BlockSize_ + 1) * BlockSize_);
    ReadModifyWrite(Offset / BlockSize_, Offset, Split - Offset, In);
    if (Split < End) {
      ReadModifyWrite(Split / BlockSize_, Split, End - Split, In + (Split - Offset));
    }
    return;
  }
  if (Offset < FirstWhole) {
    ReadModifyWrite(Offset / BlockSize_, Offset, FirstWhole - Offset, In);
  }
  Medium_->Write(FirstWhole, EndWhole - FirstWhole, In + (FirstWhole - Offset));
  if (EndWhole < End) {
    ReadModifyWrite(EndWhole / BlockSize_, EndWhole, End - EndWhole, In + (EndWhole - Offset));
  }
}
