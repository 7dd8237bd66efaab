// The dump partition must lie on the disk whose table names it: a candidate's
// device path begins with that disk's path, and a disk without a usable path
// of its own names no partition.
#include <string>
#include <vector>

#include "tests/driver/dump_partition_search_fixture.h"
#include "tests/support/external_guids.h"
#include "uefi/device_path.h"

namespace {

// Disk 1's Linux partition: the GUID a stale or copied table on disk 0 names.
const EFI_GUID BootDiskLinux = UniqueGuid(1, 0);

enum class Winner { None, FirstDisksEntry, SecondDisksDumpPartition };

struct DiskPathCase {
  const char *Name;
  bool SecondDiskHasDumpPartition;
  // Changes what the first disk's handle carries; may be empty.
  void (*FirstDiskPath)(FakeFirmware &, EFI_HANDLE);
  // Firmware trusts the first disk's table and makes its partition handle,
  // after the second disk's handles in the list.
  bool FirstDiskExposesItsPartitionLast;
  Winner Expected;
};

class SearchDiskPathTest : public DumpPartitionSearchTest,
                           public ::testing::WithParamInterface<DiskPathCase> {};

// Disk 0's table holds one dump entry, whose unique GUID is that of disk 1's
// Linux partition; disk 1 holds that Linux partition and, in some cases, a
// dump partition after it.
TEST_P(SearchDiskPathTest, NeverAnotherDisksPartition) {
  const DiskPathCase &Case = GetParam();
  GptBuilder First(512, 8192);
  First.Add(DumpTypeGuid, BootDiskLinux, FirstPartitionLba, FirstPartitionLba + 63);
  GptDisk &Stale = AddDisk(First.Build(), false);
  if (Case.FirstDiskPath != nullptr) {
    Case.FirstDiskPath(Firmware, Stale.DiskHandle());
  }
  GptDisk &Boot = Case.SecondDiskHasDumpPartition
                      ? AddDisk(Table(1, {LinuxType, DumpTypeGuid}).Build())
                      : AddDisk(Table(1, {LinuxType}).Build());
  ASSERT_NE(Boot.PartitionHandle(BootDiskLinux), nullptr);
  if (Case.FirstDiskExposesItsPartitionLast) {
    Stale.InstallPartition(Firmware, Stale.Entries().at(0));
  }

  const EFI_STATUS Status = Search();
  switch (Case.Expected) {
    case Winner::None:
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      break;
    case Winner::FirstDisksEntry:
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Found, Stale.PartitionHandle(BootDiskLinux));
      break;
    case Winner::SecondDisksDumpPartition:
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Found, Boot.PartitionHandle(UniqueGuid(1, 1)));
      break;
  }
}

void RemovePath(FakeFirmware &Firmware, EFI_HANDLE Disk) {
  Firmware.RemoveProtocol(Disk, EFI_DEVICE_PATH_PROTOCOL_GUID);
}

void PathWithoutEnd(FakeFirmware &Firmware, EFI_HANDLE Disk) {
  RemovePath(Firmware, Disk);
  Firmware.InstallDevicePath(Disk, DevicePathBuilder().Pci(0x1F, 2).Raw(3, 0x12, 0, {}).Bytes());
}

// Every path begins with an empty prefix: such a disk would own every partition.
void OnlyTheEndNode(FakeFirmware &Firmware, EFI_HANDLE Disk) {
  RemovePath(Firmware, Disk);
  Firmware.InstallDevicePath(Disk, DevicePathBuilder().End());
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchDiskPathTest,
                         ::testing::Values(
                             // As measured in OVMF: firmware refused disk 0's table, so no handle
                             // of disk 0 carries the GUID, but disk 1's Linux partition does.
                             DiskPathCase{.Name = "RefusedTableNamesTheBootDisksLinuxPartition",
                                          .SecondDiskHasDumpPartition = false,
                                          .FirstDiskPath = nullptr,
                                          .FirstDiskExposesItsPartitionLast = false,
                                          .Expected = Winner::None},
                             DiskPathCase{.Name = "RefusedTableThenTheBootDisksDumpPartition",
                                          .SecondDiskHasDumpPartition = true,
                                          .FirstDiskPath = nullptr,
                                          .FirstDiskExposesItsPartitionLast = false,
                                          .Expected = Winner::SecondDisksDumpPartition},
                             // Both disks have a handle with the GUID; only the prefix tells
                             // disk 0's from disk 1's, which comes first in the list.
                             DiskPathCase{.Name = "TheNamingDisksOwnPartitionEvenLaterInTheList",
                                          .SecondDiskHasDumpPartition = false,
                                          .FirstDiskPath = nullptr,
                                          .FirstDiskExposesItsPartitionLast = true,
                                          .Expected = Winner::FirstDisksEntry},
                             DiskPathCase{.Name = "FirstDiskWithoutDevicePath",
                                          .SecondDiskHasDumpPartition = true,
                                          .FirstDiskPath = RemovePath,
                                          .FirstDiskExposesItsPartitionLast = true,
                                          .Expected = Winner::SecondDisksDumpPartition},
                             DiskPathCase{.Name = "FirstDiskPathWithoutWellFormedEnd",
                                          .SecondDiskHasDumpPartition = true,
                                          .FirstDiskPath = PathWithoutEnd,
                                          .FirstDiskExposesItsPartitionLast = true,
                                          .Expected = Winner::SecondDisksDumpPartition},
                             DiskPathCase{.Name = "FirstDiskPathOnlyTheEndNode",
                                          .SecondDiskHasDumpPartition = false,
                                          .FirstDiskPath = OnlyTheEndNode,
                                          .FirstDiskExposesItsPartitionLast = false,
                                          .Expected = Winner::None},
                             DiskPathCase{.Name = "FirstDiskPathOnlyTheEndNodeThenTheBootDisksDump",
                                          .SecondDiskHasDumpPartition = true,
                                          .FirstDiskPath = OnlyTheEndNode,
                                          .FirstDiskExposesItsPartitionLast = true,
                                          .Expected = Winner::SecondDisksDumpPartition}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
