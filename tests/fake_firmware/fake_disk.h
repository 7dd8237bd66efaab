// A disk or partition as firmware exposes it: Block I/O (its media record
// and FlushBlocks, which flushes the whole storage as a partition's flush
// reaches its disk) and Disk I/O over a byte range of some storage. Disks and
// their partitions share one storage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "tests/fake_firmware/disk_storage.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/block_io.h"
#include "uefi/disk_io.h"

class FakeDisk;

// The protocol struct comes first so that `This` leads back to the fake.
struct FakeBlockIo {
  EFI_BLOCK_IO_PROTOCOL Protocol;
  FakeDisk *Owner;
};
struct FakeDiskIo {
  EFI_DISK_IO_PROTOCOL Protocol;
  FakeDisk *Owner;
};
static_assert(std::is_standard_layout_v<FakeBlockIo> && offsetof(FakeBlockIo, Protocol) == 0);
static_assert(std::is_standard_layout_v<FakeDiskIo> && offsetof(FakeDiskIo, Protocol) == 0);

class FakeDisk {
 public:
  // A disk of Size bytes over its own sparse storage.
  explicit FakeDisk(uint64_t Size, uint32_t BlockSize = 512, uint32_t MediaId = 1);
  // A disk over given storage, from byte Start of it (a partition, say).
  FakeDisk(std::shared_ptr<DiskStorage> Storage, uint64_t Start, uint64_t Size,
           uint32_t BlockSize = 512, uint32_t MediaId = 1);
  FakeDisk(const FakeDisk &) = delete;
  FakeDisk &operator=(const FakeDisk &) = delete;

  // A partition of this disk: same storage, bytes [Start, Start + Size).
  std::unique_ptr<FakeDisk> Partition(uint64_t Start, uint64_t Size) const;

  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return &BlockIo_.Protocol; }
  EFI_DISK_IO_PROTOCOL *DiskIo() { return &DiskIo_.Protocol; }
  EFI_BLOCK_IO_MEDIA &Media() { return Media_; }
  const EFI_BLOCK_IO_MEDIA &Media() const { return Media_; }

  // A new handle carrying the chosen protocols (and the device path, if any).
  EFI_HANDLE Install(FakeFirmware &Firmware, std::vector<uint8_t> DevicePath = {},
                     bool WithBlockIo = true, bool WithDiskIo = true);

  uint64_t Size() const { return Size_; }
  std::vector<uint8_t> Read(uint64_t Offset, uint64_t Length) const;
  void Write(uint64_t Offset, const std::vector<uint8_t> &Bytes);
  const std::shared_ptr<DiskStorage> &Storage() const { return Storage_; }

  struct Transfer {
    uint64_t Offset;
    uint64_t Length;
    uint64_t Buffer;  // the caller's address: for writes, the source memory
    EFI_STATUS Status;
  };
  const std::vector<Transfer> &Writes() const { return Writes_; }
  const std::vector<Transfer> &Reads() const { return Reads_; }

  // Writes longer than this fail with EFI_BAD_BUFFER_SIZE, as some real
  // devices refuse large transfers.
  void SetMaxWriteSize(uint64_t Bytes) { MaxWrite_ = Bytes; }
  // The power goes at this disk's Nth write or flush from now on (1 = the
  // next): that call and every later one fail with EFI_DEVICE_ERROR and do
  // nothing.
  void LosePowerAtCall(unsigned Nth) { CallsBeforePowerLoss_ = Nth - 1; }

  EFI_STATUS ReadDisk(UINT32 MediaId, UINT64 Offset, UINTN Length, VOID *Buffer);
  EFI_STATUS WriteDisk(UINT32 MediaId, UINT64 Offset, UINTN Length, const VOID *Buffer);
  EFI_STATUS FlushBlocks();

 private:
  EFI_STATUS Check(UINT32 MediaId, UINT64 Offset, UINTN Length, const VOID *Buffer) const;
  // False once the power is gone; counts the call.
  bool Powered();

  std::shared_ptr<DiskStorage> Storage_;
  uint64_t Start_;
  uint64_t Size_;
  EFI_BLOCK_IO_MEDIA Media_{};
  FakeBlockIo BlockIo_{};
  FakeDiskIo DiskIo_{};
  std::vector<Transfer> Writes_;
  std::vector<Transfer> Reads_;
  uint64_t MaxWrite_ = UINT64_MAX;
  std::optional<unsigned> CallsBeforePowerLoss_;
};
