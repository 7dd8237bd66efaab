// Disks as firmware exposes them: a handle for the whole disk and, for a
// valid GPT, one handle per partition whose device path ends in a hard-drive
// node naming the entry's unique GUID.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_firmware/device_path_builder.h"
#include "tests/fake_firmware/fake_disk.h"
#include "tests/fake_firmware/fake_firmware.h"

// One used entry of a partition entry array.
struct GptPartitionEntry {
  uint32_t Index;  // position in the array, from 0
  EFI_GUID Type;
  EFI_GUID Unique;
  uint64_t FirstLba;
  uint64_t LastLba;
};

// The used entries of the disk's primary GPT, or nullopt when firmware would
// not trust it: the signature, header size and both CRCs are checked, entry
// sizes must be a multiple of 8 of at least 128 bytes, and the array must lie
// on the disk. Entries outside the disk's usable blocks are left out.
std::optional<std::vector<GptPartitionEntry>> ReadPrimaryGpt(const FakeDisk &Disk);

// A disk holding a copy of the image file's bytes.
std::unique_ptr<FakeDisk> LoadDiskImage(const std::string &Path, uint32_t BlockSize = 512);

class GptDisk {
 public:
  explicit GptDisk(std::unique_ptr<FakeDisk> Disk);

  // As firmware connects a disk: InstallDisk, then InstallPartition for every
  // entry of a valid primary GPT, in array order.
  void Install(FakeFirmware &Firmware, const DevicePathBuilder &Prefix);
  // The disk's handle: Block I/O, Disk I/O, the Prefix nodes and an end node.
  EFI_HANDLE InstallDisk(FakeFirmware &Firmware, const DevicePathBuilder &Prefix);
  // A partition handle over the entry's blocks, its path the disk's Prefix
  // then a hard-drive node (number Index + 1, GUID signature) and an end node.
  // Tests may pass entries the firmware would not have found.
  EFI_HANDLE InstallPartition(FakeFirmware &Firmware, const GptPartitionEntry &Entry);

  // The partition's handle as a fast, non-recursive connect leaves it in
  // OVMF: Block I/O without Disk I/O, which the first ConnectController of
  // ConnectedBy (the partition's own handle, say) installs; nullptr: never.
  void WithholdDiskIo(FakeFirmware &Firmware, const EFI_GUID &Unique, EFI_HANDLE ConnectedBy);

  FakeDisk &Disk() { return *Disk_; }
  EFI_HANDLE DiskHandle() const { return DiskHandle_; }
  // What InstallDisk read: the primary GPT's entries, empty when invalid.
  const std::vector<GptPartitionEntry> &Entries() const { return Entries_; }

  struct Partition {
    GptPartitionEntry Entry;
    std::unique_ptr<FakeDisk> Disk;
    EFI_HANDLE Handle;
  };
  const std::vector<Partition> &Partitions() const { return Partitions_; }
  // The partition handle installed for this unique GUID, or nullptr.
  EFI_HANDLE PartitionHandle(const EFI_GUID &Unique) const;

 private:
  std::unique_ptr<FakeDisk> Disk_;
  DevicePathBuilder Prefix_;
  EFI_HANDLE DiskHandle_ = nullptr;
  std::vector<GptPartitionEntry> Entries_;
  std::vector<Partition> Partitions_;
};
