// What the dump partition search tests share: disks installed as firmware
// does, and a search run that checks what must hold on every path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "crashdump/dump_partition_search.h"
#include "format/offline_dump_variables.h"
#include "tests/fake_firmware/device_path_builder.h"
#include "tests/fake_firmware/firmware_test.h"
#include "tests/fake_firmware/gpt_builder.h"
#include "tests/fake_firmware/gpt_disk.h"

constexpr EFI_GUID LinuxType = {
    0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};

// A distinct unique partition GUID for each disk and entry of a test.
inline EFI_GUID UniqueGuid(uint8_t Disk, uint8_t Entry) {
  return {0xA0000000u | uint32_t{Disk} << 8 | Entry,
          0x5EA5,
          0x4C4E,
          {0x80, 0, 0, 0, 0, 0, Disk, Entry}};
}

// Guid with one bit of its raw byte Index changed: a GUID compared on fewer
// bytes than all sixteen takes it for Guid.
inline EFI_GUID OneByteOff(EFI_GUID Guid, size_t Index) {
  reinterpret_cast<uint8_t *>(&Guid)[Index] ^= 0x01;
  return Guid;
}

class DumpPartitionSearchTest : public FirmwareTest {
 protected:
  // No buffer the search takes on these disks comes near this; a search that
  // asks for gigabytes is refused as firmware would refuse it.
  static constexpr UINTN PoolLimit = 64 << 20;
  // First block of entry k on the disks these tests build; 64 blocks each.
  static constexpr uint64_t FirstPartitionLba = 2048;

  DumpPartitionSearchTest() { Firmware.SetPoolLimit(PoolLimit); }

  // The next disk, on its own SATA port.
  static DevicePathBuilder PrefixOf(size_t Disk) {
    return DevicePathBuilder().Pci(0x1F, 2).Sata(static_cast<uint16_t>(Disk));
  }

  // A table with one entry per type, entry k named UniqueGuid(Disk, k).
  static GptBuilder Table(uint8_t Disk, std::initializer_list<EFI_GUID> Types,
                          uint32_t BlockSize = 512, uint64_t BlockCount = 8192) {
    GptBuilder Builder(BlockSize, BlockCount);
    uint8_t Entry = 0;
    for (const EFI_GUID &Type : Types) {
      const uint64_t First = FirstPartitionLba + uint64_t{64} * Entry;
      Builder.Add(Type, UniqueGuid(Disk, Entry), First, First + 63);
      ++Entry;
    }
    return Builder;
  }

  // Installs the disk's handle and, when asked, the partition handles that
  // firmware makes for a table it trusts.
  GptDisk &AddDisk(std::unique_ptr<FakeDisk> Disk, bool FirmwarePartitions = true) {
    Disks.push_back(std::make_unique<GptDisk>(std::move(Disk)));
    GptDisk &Added = *Disks.back();
    if (FirmwarePartitions) {
      Added.Install(Firmware, PrefixOf(Disks.size() - 1));
    } else {
      Added.InstallDisk(Firmware, PrefixOf(Disks.size() - 1));
    }
    return Added;
  }

  // The search as the handler runs it. On every path the pool is clean, and
  // the handle is written only on success.
  EFI_STATUS Search(UINT8 UseCapability = OfflineDumpCapabilityEnabled) {
    Found = Untouched();
    const EFI_STATUS Status = FindDumpPartition(UseCapability, &Found);
    ExpectPoolClean();
    if (Status != EFI_SUCCESS) {
      EXPECT_EQ(Found, Untouched()) << "the handle was written on a failing path";
    }
    return Status;
  }

  static EFI_HANDLE Untouched() { return reinterpret_cast<EFI_HANDLE>(uintptr_t{0x0BADF00D}); }

  EFI_HANDLE Found = nullptr;
  std::vector<std::unique_ptr<GptDisk>> Disks;
};
