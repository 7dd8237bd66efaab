#include "tests/fake_firmware/fake_disk.h"

#include <fmt/format.h>

#include <cstring>

#include "tests/fake_firmware/thunk.h"
#include "uefi/device_path.h"

namespace {

EFI_STATUS EFIAPI ReadDiskThunk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                UINTN Length, VOID *Buffer) {
  // The cast works because Protocol is the first member of FakeDiskIo. Conclude runs last, so an
  // injected warning reaches the caller only after the read was done.
  return FakeFirmware::Active().Conclude(
      reinterpret_cast<FakeDiskIo *>(This)->Owner->ReadDisk(MediaId, Offset, Length, Buffer));
}

EFI_STATUS EFIAPI WriteDiskThunk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                 UINTN Length, const VOID *Buffer) {
  return FakeFirmware::Active().Conclude(
      reinterpret_cast<FakeDiskIo *>(This)->Owner->WriteDisk(MediaId, Offset, Length, Buffer));
}

EFI_STATUS EFIAPI FlushBlocksThunk(EFI_BLOCK_IO_PROTOCOL *This) {
  return reinterpret_cast<FakeBlockIo *>(This)->Owner->FlushBlocks();
}

}  // namespace

FakeDisk::FakeDisk(uint64_t Size, uint32_t BlockSize, uint32_t MediaId)
    : FakeDisk(std::make_shared<SparseMemoryStorage>(), 0, Size, BlockSize, MediaId) {}

FakeDisk::FakeDisk(std::shared_ptr<DiskStorage> Storage, uint64_t Start, uint64_t Size,
                   uint32_t BlockSize, uint32_t MediaId)
    : Storage_(std::move(Storage)), Start_(Start), Size_(Size) {
  Media_.MediaId = MediaId;
  Media_.MediaPresent = 1;
  Media_.BlockSize = BlockSize;
  Media_.IoAlign = 1;
  // LastBlock is an index, not a count: 1 MiB in 512-byte blocks gives 2047. The guard avoids a
  // division by zero, and a wrap below zero when the disk is smaller than one block.
  Media_.LastBlock = BlockSize != 0 && Size >= BlockSize ? Size / BlockSize - 1 : 0;

  // Slots without a fake behind them get a callable function instead of null.
  auto Unsupported = reinterpret_cast<VOID *>(&UnsupportedService);
  BlockIo_.Protocol = {0x00010000,  &Media_,     Unsupported,
                       Unsupported, Unsupported, &FlushBlocksThunk};
  BlockIo_.Owner = this;
  DiskIo_.Protocol = {0x00010000, &ReadDiskThunk, &WriteDiskThunk};
  DiskIo_.Owner = this;
}

std::unique_ptr<FakeDisk> FakeDisk::Partition(uint64_t Start, uint64_t Size) const {
  // Starts add up, so partitions nest: one at 0x1000 inside a window that starts at 0x100000
  // begins at storage byte 0x101000.
  auto Part =
      std::make_unique<FakeDisk>(Storage_, Start_ + Start, Size, Media_.BlockSize, Media_.MediaId);
  Part->Media_.LogicalPartition = 1;
  return Part;
}

EFI_HANDLE FakeDisk::Install(FakeFirmware &Firmware, std::vector<uint8_t> DevicePath,
                             bool WithBlockIo, bool WithDiskIo) {
  EFI_HANDLE Handle = Firmware.CreateHandle();
  if (WithBlockIo) {
    Firmware.InstallProtocol(Handle, EFI_BLOCK_IO_PROTOCOL_GUID, BlockIo());
  }
  if (WithDiskIo) {
    Firmware.InstallProtocol(Handle, EFI_DISK_IO_PROTOCOL_GUID, DiskIo());
  }
  if (!DevicePath.empty()) {
    Firmware.InstallDevicePath(Handle, std::move(DevicePath));
  }
  return Handle;
}

std::vector<uint8_t> FakeDisk::Read(uint64_t Offset, uint64_t Length) const {
  // Direct access for the test: no log entry, fault, power count or bounds check applies, unlike
  // ReadDisk.
  return Storage_->Read(Start_ + Offset, Length);
}

void FakeDisk::Write(uint64_t Offset, const std::vector<uint8_t> &Bytes) {
  Storage_->Write(Start_ + Offset, Bytes.size(), Bytes.data());
}

EFI_STATUS FakeDisk::Check(UINT32 MediaId, UINT64 Offset, UINTN Length, const VOID *Buffer) const {
  if (MediaId != Media_.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Length != 0 && Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Comparing with Size_ - Offset avoids the sum Offset + Length, which could wrap. With Size_
  // 0x1000 and Offset 0xE00, a Length of 0x200 passes and 0x201 fails.
  if (Offset > Size_ || Length > Size_ - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

bool FakeDisk::Powered() {
  if (!CallsBeforePowerLoss_) {
    return true;
  }
  // LosePowerAtCall(2) stores 1: the next call takes it to 0 and succeeds, and the one after finds
  // 0 and fails. The counter then stays at 0, so the power never returns by itself.
  if (*CallsBeforePowerLoss_ == 0) {
    return false;
  }
  --*CallsBeforePowerLoss_;
  return true;
}

EFI_STATUS FakeDisk::ReadDisk(UINT32 MediaId, UINT64 Offset, UINTN Length, VOID *Buffer) {
  const EFI_STATUS Injected =
      FakeFirmware::Active().Enter("ReadDisk", fmt::format("{:#x}+{:#x}", Offset, Length));
  const EFI_STATUS Checked = Check(MediaId, Offset, Length, Buffer);
  // A device may fail a read after its bytes arrived: an injected error
  // comes after the transfer.
  if (!EFI_ERROR(Checked) && Length != 0) {
    Storage_->Read(Start_ + Offset, Length, static_cast<uint8_t *>(Buffer));
  }
  // An injected error outranks the check's result. An injected warning is not reported here; it
  // stays pending until the thunk calls Conclude.
  const EFI_STATUS Status = EFI_ERROR(Injected) ? Injected : Checked;
  Reads_.push_back({Offset, Length, reinterpret_cast<uint64_t>(Buffer), Status});
  return Status;
}

EFI_STATUS FakeDisk::WriteDisk(UINT32 MediaId, UINT64 Offset, UINTN Length, const VOID *Buffer) {
  FakeFirmware &Firmware = FakeFirmware::Active();
  EFI_STATUS Status = Firmware.Enter("WriteDisk", fmt::format("{:#x}+{:#x}", Offset, Length));
  Firmware.AccountWrite(Length);
  if (!EFI_ERROR(Status) && !Powered()) {
    Status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    Status = Check(MediaId, Offset, Length, Buffer);
  }
  if (!EFI_ERROR(Status) && Length > MaxWrite_) {
    Status = EFI_BAD_BUFFER_SIZE;
  }
  Writes_.push_back({Offset, Length, reinterpret_cast<uint64_t>(Buffer), Status});
  // A buffer in a virtual range has no bytes behind it: the log is the record.
  if (!EFI_ERROR(Status) && Length != 0 && !Firmware.IsVirtualMemory(Buffer, Length)) {
    Storage_->Write(Start_ + Offset, Length, static_cast<const uint8_t *>(Buffer));
  }
  return Status;
}

EFI_STATUS FakeDisk::FlushBlocks() {
  EFI_STATUS Status = FakeFirmware::Active().Enter("FlushBlocks");
  // Flushes draw on the same power counter as writes, so a test can cut the power between a write
  // and its flush.
  if (!EFI_ERROR(Status) && !Powered()) {
    Status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    Storage_->Flush();
  }
  return Status;
}
