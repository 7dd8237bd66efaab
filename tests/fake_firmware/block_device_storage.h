// A block device in front of other storage, as the dump's writes meet a
// disk: the device writes whole blocks, so a write that covers part of a
// block must first read that block back (a read-modify-write, one more
// device transfer). Counts the writes and the partial blocks, for benchmarks.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/fake_firmware/disk_storage.h"

class BlockDeviceStorage : public DiskStorage {
 public:
  BlockDeviceStorage(std::shared_ptr<DiskStorage> Medium, uint32_t BlockSize)
      : Medium_(std::move(Medium)), BlockSize_(BlockSize) {}
  void Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const override;
  void Write(uint64_t Offset, uint64_t Length, const uint8_t *In) override;
  void Flush() override { Medium_->Flush(); }
  using DiskStorage::Read;

  struct Counts {
    uint64_t Writes = 0;
    uint64_t PartialBlocks = 0;  // each a read-modify-write
  };
  const Counts &Counted() const { return Counts_; }
  void ResetCounts() { Counts_ = {}; }

 private:
  void ReadModifyWrite(uint64_t Block, uint64_t Offset, uint64_t Length, const uint8_t *In);

  std::shared_ptr<DiskStorage> Medium_;
  uint32_t BlockSize_;
  Counts Counts_;
};
