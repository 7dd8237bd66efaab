// The dump partition search: order of the search, disks passed over, hostile
// headers, failures, reads, and disks made by sgdisk.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/driver/dump_partition_search_fixture.h"
#include "tests/fake_firmware/bytes.h"
#include "tests/fake_firmware/disk_image_file.h"
#include "tests/support/external_guids.h"
#include "uefi/device_path.h"
#include "uefi/disk_io.h"

namespace {

// --- Permission --------------------------------------------------------------

struct CapabilityCase {
  // Only bit 0 of this byte matters to the search; the cases set the other bits both ways to show
  // that they are ignored.
  UINT8 UseCapability;
  EFI_STATUS Expected;
};

class SearchCapabilityTest : public DumpPartitionSearchTest,
                             public ::testing::WithParamInterface<CapabilityCase> {};

// The disk holds a dump partition with a handle in every case, so a refusal can come from the
// capability byte alone. Search() itself checks that a refused run leaves the handle unwritten.
TEST_P(SearchCapabilityTest, OnlyBitZeroPermitsTheSearch) {
  AddDisk(Table(0, {DumpTypeGuid}).Build());
  // Forgets the calls made while the disk was installed, so the empty list expected below speaks
  // of the search only.
  Firmware.ClearCalls();
  EXPECT_EQ(Search(GetParam().UseCapability), GetParam().Expected);
  if (GetParam().Expected == EFI_UNSUPPORTED) {
    EXPECT_TRUE(Firmware.Calls().empty()) << "a firmware call without permission";
  } else {
    EXPECT_EQ(Found, Disks[0]->PartitionHandle(UniqueGuid(0, 0)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, SearchCapabilityTest,
    ::testing::Values(CapabilityCase{.UseCapability = 0x00, .Expected = EFI_UNSUPPORTED},
                      CapabilityCase{.UseCapability = 0x02, .Expected = EFI_UNSUPPORTED},
                      CapabilityCase{.UseCapability = 0xFE, .Expected = EFI_UNSUPPORTED},
                      CapabilityCase{.UseCapability = 0x01, .Expected = EFI_SUCCESS},
                      CapabilityCase{.UseCapability = 0x03, .Expected = EFI_SUCCESS},
                      CapabilityCase{.UseCapability = 0xFF, .Expected = EFI_SUCCESS}),
    [](const auto &Info) { return "Capability" + std::to_string(Info.param.UseCapability); });

// --- Which partition wins ----------------------------------------------------

struct EntrySpec {
  // True gives the entry DumpTypeGuid, false gives it LinuxType.
  bool Dump;
  bool Exposed;  // firmware made a handle for it
};
constexpr EntrySpec Dump{true, true};
constexpr EntrySpec HiddenDump{true, false};
constexpr EntrySpec Other{false, true};

struct OrderCase {
  const char *Name;
  // The outer index is the disk in the order of installation, the inner one the entry's place in
  // that disk's array.
  std::vector<std::vector<EntrySpec>> Disks;
  // Index into the fixture's Disks. With -1 the search must return EFI_NOT_FOUND and WinnerEntry
  // is not looked at.
  int WinnerDisk;  // -1: none
  int WinnerEntry;
  bool HandlesInReverse = false;  // partition handles made in reverse entry order
};

class SearchOrderTest : public DumpPartitionSearchTest,
                        public ::testing::WithParamInterface<OrderCase> {};

// Each disk is installed without firmware's partition handles, and the test then makes handles
// only for the exposed entries, in the order the case asks for. This keeps the order of the entry
// array apart from the order of the handle list, which a search could otherwise confuse unnoticed.
TEST_P(SearchOrderTest, DisksThenEntriesInOrder) {
  const OrderCase &Case = GetParam();
  for (size_t D = 0; D < Case.Disks.size(); ++D) {
    GptBuilder Builder(512, 8192);
    for (size_t K = 0; K < Case.Disks[D].size(); ++K) {
      // Entries are 64 blocks each and adjoin: entry 2 starts at 2048 + 128 = 2176 and ends at
      // 2239.
      const uint64_t First = FirstPartitionLba + 64 * K;
      Builder.Add(Case.Disks[D][K].Dump ? DumpTypeGuid : LinuxType,
                  UniqueGuid(static_cast<uint8_t>(D), static_cast<uint8_t>(K)), First, First + 63);
    }
    GptDisk &Disk = AddDisk(Builder.Build(), false);
    std::vector<GptPartitionEntry> Exposed;
    for (size_t K = 0; K < Case.Disks[D].size(); ++K) {
      if (Case.Disks[D][K].Exposed) {
        // Entries were added in the order of K, so index K here is the same entry as in the case.
        Exposed.push_back(Builder.Entries()[K]);
      }
    }
    if (Case.HandlesInReverse) {
      std::reverse(Exposed.begin(), Exposed.end());
    }
    for (const GptPartitionEntry &Entry : Exposed) {
      Disk.InstallPartition(Firmware, Entry);
    }
  }

  // Returns before the lookup below, where -1 would index outside Disks.
  if (Case.WinnerDisk < 0) {
    EXPECT_EQ(Search(), EFI_NOT_FOUND);
    return;
  }
  ASSERT_EQ(Search(), EFI_SUCCESS);
  EXPECT_EQ(Found,
            Disks[Case.WinnerDisk]->PartitionHandle(UniqueGuid(
                static_cast<uint8_t>(Case.WinnerDisk), static_cast<uint8_t>(Case.WinnerEntry))));
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchOrderTest,
                         ::testing::Values(OrderCase{.Name = "FirstDumpEntryOfTheDisk",
                                                     .Disks = {{Other, Dump, Dump}},
                                                     .WinnerDisk = 0,
                                                     .WinnerEntry = 1},
                                           OrderCase{.Name = "EntryOrderNotHandleOrder",
                                                     .Disks = {{Dump, Dump}},
                                                     .WinnerDisk = 0,
                                                     .WinnerEntry = 0,
                                                     .HandlesInReverse = true},
                                           OrderCase{.Name = "EntryWithoutHandleIsPassedOver",
                                                     .Disks = {{HiddenDump, Other, Dump}},
                                                     .WinnerDisk = 0,
                                                     .WinnerEntry = 2},
                                           OrderCase{.Name = "FirstDiskWins",
                                                     .Disks = {{Other, Dump}, {Dump}},
                                                     .WinnerDisk = 0,
                                                     .WinnerEntry = 1},
                                           OrderCase{.Name = "DiskWithoutDumpEntryIsPassedOver",
                                                     .Disks = {{Other, Other}, {Other, Dump}},
                                                     .WinnerDisk = 1,
                                                     .WinnerEntry = 1},
                                           OrderCase{.Name = "HiddenOnTheFirstDiskFoundOnTheSecond",
                                                     .Disks = {{HiddenDump}, {Dump, Dump}},
                                                     .WinnerDisk = 1,
                                                     .WinnerEntry = 0},
                                           OrderCase{.Name = "NoDumpEntryAnywhere",
                                                     .Disks = {{Other}, {Other, Other}},
                                                     .WinnerDisk = -1,
                                                     .WinnerEntry = 0},
                                           OrderCase{.Name = "NoDumpEntryExposed",
                                                     .Disks = {{HiddenDump}, {Other, HiddenDump}},
                                                     .WinnerDisk = -1,
                                                     .WinnerEntry = 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The winning handle sits at index 0 of the list, so a search that used index 0 to mean "no match"
// would miss it.
TEST_F(DumpPartitionSearchTest, AMatchAtTheFirstHandleOfTheList) {
  FakeDisk First(1 << 20);
  // The path repeats the prefix that AddDisk gives to disk 0 and the start, size and GUID of entry
  // 0 in its table, so it names that very partition although it is installed before the disk.
  EFI_HANDLE FirstHandle =
      First.Install(Firmware, PrefixOf(0).HardDrive(1, 2048, 64, UniqueGuid(0, 0)).End());
  // No partition handle is made here, which leaves FirstHandle as the only possible match.
  AddDisk(Table(0, {DumpTypeGuid}).Build(), false);
  // Guards the premise: if the fake listed its handles in another order, the test would pass
  // without trying index 0.
  ASSERT_EQ(Firmware.Handles().front(), FirstHandle);
  ASSERT_EQ(Search(), EFI_SUCCESS);
  EXPECT_EQ(Found, FirstHandle);
}

class SearchTypeGuidTest : public DumpPartitionSearchTest,
                           public ::testing::WithParamInterface<size_t> {};

// The parameter is the raw byte of the type GUID that is changed by one bit. Everything else about
// the partition is in order.
TEST_P(SearchTypeGuidTest, ATypeOneByteOffIsNoDumpPartition) {
  AddDisk(Table(0, {OneByteOff(DumpTypeGuid, GetParam())}).Build());
  // The partition does have a handle, so EFI_NOT_FOUND below can come only from the type
  // comparison.
  ASSERT_NE(Disks[0]->PartitionHandle(UniqueGuid(0, 0)), nullptr);
  EXPECT_EQ(Search(), EFI_NOT_FOUND);
}

// The first and the last byte: a comparison that leaves out either end of the sixteen would accept
// one of the two.
INSTANTIATE_TEST_SUITE_P(Bytes, SearchTypeGuidTest, ::testing::Values(0, 15),
                         [](const auto &Info) { return "Byte" + std::to_string(Info.param); });

TEST_F(DumpPartitionSearchTest, TheFirstHandleNamingThePartitionWins) {
  // Before the disk in the list: one handle without a device path (the walk
  // skips it), one naming the partition below another controller (not on
  // the disk), then one whose path names the dump partition on the disk.
  FakeDisk Spare(1 << 20);
  // The last two arguments keep Block I/O on the handle, so it is in the list, but leave out its
  // device path.
  Spare.Install(Firmware, {}, true, false);
  FakeDisk Foreign(1 << 20);
  // The hard drive node is the same as the real partition's and only the PCI node before it
  // differs. A search that compared the last node alone would return this handle.
  Foreign.Install(Firmware,
                  DevicePathBuilder().Pci(2, 0).HardDrive(1, 2048, 64, UniqueGuid(0, 0)).End());
  FakeDisk Alias(1 << 20);
  EFI_HANDLE AliasHandle =
      Alias.Install(Firmware, PrefixOf(0).HardDrive(1, 2048, 64, UniqueGuid(0, 0)).End());
  // This also makes firmware's own handle for the partition, later in the list than the alias.
  // Both name the partition, so the result shows that list order decides between them.
  AddDisk(Table(0, {DumpTypeGuid}).Build());
  ASSERT_EQ(Search(), EFI_SUCCESS);
  EXPECT_EQ(Found, AliasHandle);
}

// --- Disks passed over, headers taken as they stand ---------------------------

void Keep(GptBuilder &) {}
void Keep(FakeFirmware &, GptDisk &) {}

struct HeaderCase {
  const char *Name;
  uint32_t BlockSize = 512;
  void (*Shape)(GptBuilder &) = Keep;
  void (*Spoil)(FakeFirmware &, GptDisk &) = Keep;
  size_t Reads;    // of the first disk, before it is passed over or matched
  int WinnerDisk;  // 0: the first disk was searched; 1: it was passed over
  uint64_t BlockCount = 8192;
};

// The first disk holds a Linux entry and a dump entry, with firmware-style
// handles for both whatever its header says, so a search that should pass it
// over but does not finds its dump partition. The second disk's dump entry
// is found when the first disk is passed over.
class SearchHeaderTest : public DumpPartitionSearchTest,
                         public ::testing::WithParamInterface<HeaderCase> {};

// The search must succeed in every case; what differs is which disk wins and how many reads the
// first disk saw. The read count tells apart a disk dropped before any read (0), one dropped on
// its header (1) and one whose entry array was asked for (2).
TEST_P(SearchHeaderTest, TheFirstDiskIsSearchedOrPassedOver) {
  const HeaderCase &Case = GetParam();
  GptBuilder Builder = Table(0, {LinuxType, DumpTypeGuid}, Case.BlockSize, Case.BlockCount);
  Case.Shape(Builder);
  auto Bytes = Builder.Build();
  // Entry 1's GUIDs where a reader that honours any stride would look for
  // them, even a stride too short to hold them.
  std::vector<uint8_t> Guids = BytesOf(DumpTypeGuid);
  const std::vector<uint8_t> Unique = BytesOf(UniqueGuid(0, 1));
  Guids.insert(Guids.end(), Unique.begin(), Unique.end());
  // LBA 1 starts one block into the disk, so the block size is also the header's offset. The
  // array's LBA is at byte 72 of the header, the entry count at 80 and the entry size at 84. They
  // are taken from the built image and so include what Shape changed.
  const uint64_t EntryLba = GetLe<uint64_t>(Bytes->Read(Case.BlockSize, 92), 72);
  const uint32_t EntrySize = GetLe<uint32_t>(Bytes->Read(Case.BlockSize, 92), 84);
  // Entry 1 begins one stride into the array. With an entry size of 16 the dump type lands at byte
  // 16 and the unique GUID at byte 32, so a search that accepted the short stride would find a
  // dump entry and pick the wrong disk.
  Bytes->Write(EntryLba * Case.BlockSize + EntrySize, Guids);

  // Partition handles are made by hand from the builder's entries, because the headers of many
  // cases are ones for which firmware would make none.
  GptDisk &First = AddDisk(std::move(Bytes), false);
  for (const GptPartitionEntry &Entry : Builder.Entries()) {
    First.InstallPartition(Firmware, Entry);
  }
  // The fallback disk is always well formed and its dump partition is entry 0. Finding it proves
  // that the first disk was passed over without ending the search.
  AddDisk(Table(1, {DumpTypeGuid}).Build());
  Case.Spoil(Firmware, First);

  const EFI_GUID Winner = Case.WinnerDisk == 0 ? UniqueGuid(0, 1) : UniqueGuid(1, 0);
  ASSERT_EQ(Search(), EFI_SUCCESS);
  EXPECT_EQ(Found, Disks[Case.WinnerDisk]->PartitionHandle(Winner));
  const auto &Reads = First.Disk().Reads();
  ASSERT_EQ(Reads.size(), Case.Reads);
  if (Case.Reads >= 1) {
    // The header read is exactly one block at LBA 1, whatever the block size.
    EXPECT_EQ(Reads[0].Offset, Case.BlockSize);
    EXPECT_EQ(Reads[0].Length, Case.BlockSize);
  }
  if (Case.Reads >= 2) {
    EXPECT_EQ(Reads[1].Offset, EntryLba * Case.BlockSize);
    // The array is read whole in one piece of count times size bytes. The product is taken in 64
    // bits, so it cannot wrap here.
    EXPECT_EQ(Reads[1].Length,
              uint64_t{GetLe<uint32_t>(First.Disk().Read(Case.BlockSize, 92), 80)} * EntrySize);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchHeaderTest,
    ::testing::Values(
        // Searched.
        HeaderCase{.Name = "Standard", .Reads = 2, .WinnerDisk = 0},
        HeaderCase{.Name = "BlockSize4096", .BlockSize = 4096, .Reads = 2, .WinnerDisk = 0},
        HeaderCase{.Name = "BlockSize88HoldsEveryHeaderField",
                   .BlockSize = 88,
                   .Shape = [](GptBuilder &B) { B.EntryLba(4); },
                   .Reads = 2,
                   .WinnerDisk = 0},
        HeaderCase{.Name = "EntrySize32HoldsBothGuids",
                   .Shape = [](GptBuilder &B) { B.EntrySize(32); },
                   .Reads = 2,
                   .WinnerDisk = 0},
        HeaderCase{.Name = "EntrySize33LeavesEntriesUnaligned",
                   .Shape = [](GptBuilder &B) { B.EntrySize(33); },
                   .Reads = 2,
                   .WinnerDisk = 0},
        HeaderCase{.Name = "EntrySize256",
                   .Shape = [](GptBuilder &B) { B.EntrySize(256).EntryCount(64); },
                   .Reads = 2,
                   .WinnerDisk = 0},
        HeaderCase{.Name = "EntryCountTwo",
                   .Shape = [](GptBuilder &B) { B.EntryCount(2); },
                   .Reads = 2,
                   .WinnerDisk = 0},
        // 1 MiB, the largest array searched.
        HeaderCase{.Name = "ArrayOfOneMiB",
                   .Shape = [](GptBuilder &B) { B.EntryCount(8192); },
                   .Reads = 2,
                   .WinnerDisk = 0,
                   .BlockCount = 16384},
        HeaderCase{.Name = "ArrayOfOneMiBIn512ByteEntries",
                   .BlockSize = 4096,
                   .Shape = [](GptBuilder &B) { B.EntryCount(2048).EntrySize(512); },
                   .Reads = 2,
                   .WinnerDisk = 0,
                   .BlockCount = 4096},
        HeaderCase{.Name = "EntryArrayAtA64BitOffset",
                   .BlockSize = 4096,
                   // 4096 × this LBA is 4096, LBA 1, in 32 bits.
                   .Shape = [](GptBuilder &B) { B.EntryLba(0x100000001ULL); },
                   .Reads = 2,
                   .WinnerDisk = 0,
                   .BlockCount = 0x100000100ULL},
        // Passed over.
        HeaderCase{.Name = "NoDiskIo",
                   .Spoil =
                       [](FakeFirmware &F, GptDisk &D) {
                         F.RemoveProtocol(D.DiskHandle(), EFI_DISK_IO_PROTOCOL_GUID);
                       },
                   .Reads = 0,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "BlockIoLookupFails",
                   .Spoil = [](FakeFirmware &F,
                               GptDisk &) { F.FailCall("HandleProtocol", 1, EFI_DEVICE_ERROR); },
                   .Reads = 0,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "DiskIoLookupFails",
                   .Spoil = [](FakeFirmware &F,
                               GptDisk &) { F.FailCall("HandleProtocol", 2, EFI_UNSUPPORTED); },
                   .Reads = 0,
                   .WinnerDisk = 1},
        // Firmware may install a protocol with a NULL interface.
        HeaderCase{.Name = "NullBlockIo",
                   .Spoil =
                       [](FakeFirmware &F, GptDisk &D) {
                         F.InstallProtocol(D.DiskHandle(), EFI_BLOCK_IO_PROTOCOL_GUID, nullptr);
                       },
                   .Reads = 0,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "BlockIoWithoutMedia",
                   .Spoil = [](FakeFirmware &, GptDisk &D) { D.Disk().BlockIo()->Media = nullptr; },
                   .Reads = 0,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "NullDiskIo",
                   .Spoil =
                       [](FakeFirmware &F, GptDisk &D) {
                         F.InstallProtocol(D.DiskHandle(), EFI_DISK_IO_PROTOCOL_GUID, nullptr);
                       },
                   .Reads = 0,
                   .WinnerDisk = 1},
        // The disk's handle is also a candidate when the second disk is searched.
        HeaderCase{.Name = "NullDevicePathOnTheDisk",
                   .Spoil =
                       [](FakeFirmware &F, GptDisk &D) {
                         F.InstallProtocol(D.DiskHandle(), EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
                       },
                   .Reads = 0,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "NullDevicePathOnTheDumpPartitionsHandle",
                   .Spoil =
                       [](FakeFirmware &F, GptDisk &D) {
                         F.InstallProtocol(D.PartitionHandle(UniqueGuid(0, 1)),
                                           EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
                       },
                   .Reads = 2,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "Lba1Unreadable",
                   .Spoil = [](FakeFirmware &F,
                               GptDisk &) { F.FailCall("ReadDisk", 1, EFI_DEVICE_ERROR); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "Lba1ReadFailsWithOutOfResources",
                   .Spoil = [](FakeFirmware &F,
                               GptDisk &) { F.FailCall("ReadDisk", 1, EFI_OUT_OF_RESOURCES); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "WrongSignature",
                   .Shape = [](GptBuilder &B) { B.Signature("EFI PARX"); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "EntryArrayUnreadable",
                   .Spoil = [](FakeFirmware &F,
                               GptDisk &) { F.FailCall("ReadDisk", 2, EFI_DEVICE_ERROR); },
                   .Reads = 2,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "EntryArrayBeyondTheDisk",
                   .Shape = [](GptBuilder &B) { B.EntryLba(1ULL << 40); },
                   .Reads = 2,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "DumpEntryBeyondTheCount",
                   .Shape = [](GptBuilder &B) { B.EntryCount(1); },
                   .Reads = 2,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "NoEntries",
                   .Shape = [](GptBuilder &B) { B.EntryCount(0); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "EntrySize0",
                   .Shape = [](GptBuilder &B) { B.EntrySize(0); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "EntrySize16",
                   .Shape = [](GptBuilder &B) { B.EntrySize(16); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "EntrySize31",
                   .Shape = [](GptBuilder &B) { B.EntrySize(31); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "ArrayOneEntryOverOneMiB",
                   .Shape = [](GptBuilder &B) { B.EntryCount(8193); },
                   .Reads = 1,
                   .WinnerDisk = 1,
                   .BlockCount = 16384},
        HeaderCase{.Name = "ArrayOneByteOverOneMiB",
                   .Shape = [](GptBuilder &B) { B.EntryCount(0x8001).EntrySize(32); },
                   .Reads = 1,
                   .WinnerDisk = 1,
                   .BlockCount = 16384},
        HeaderCase{.Name = "ArrayOf2To32Bytes",
                   .Shape = [](GptBuilder &B) { B.EntryCount(0x02000000).EntrySize(128); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "ArrayWrapsTo256Bytes",
                   .Shape = [](GptBuilder &B) { B.EntryCount(0x01000001).EntrySize(256); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "ArrayOfMaximalCountAndSize",
                   .Shape = [](GptBuilder &B) { B.EntryCount(0xFFFFFFFF).EntrySize(0xFFFFFFFF); },
                   .Reads = 1,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "BlockSize0", .BlockSize = 0, .Reads = 0, .WinnerDisk = 1},
        HeaderCase{.Name = "BlockSize64",
                   .BlockSize = 64,
                   .Shape = [](GptBuilder &B) { B.EntryLba(8); },
                   .Reads = 0,
                   .WinnerDisk = 1},
        HeaderCase{.Name = "BlockSize87",
                   .BlockSize = 87,
                   .Shape = [](GptBuilder &B) { B.EntryLba(8); },
                   .Reads = 0,
                   .WinnerDisk = 1}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// --- Failures ------------------------------------------------------------------

struct HandleListFailure {
  const char *Name;
  // The service whose first call fails. The AllocatePool case makes LocateHandleBuffer fail from
  // within, since its buffer is the first pool allocation of a search.
  const char *Service;
  EFI_STATUS Status;
};

class SearchHandleListTest : public DumpPartitionSearchTest,
                             public ::testing::WithParamInterface<HandleListFailure> {};

// Whatever the reason for having no list, the result is EFI_NOT_FOUND, even when the status was
// EFI_OUT_OF_RESOURCES. That status is returned only when one of the search's own allocations
// fails, as SearchAllocationTest shows.
TEST_P(SearchHandleListTest, NoHandleListIsNotFound) {
  AddDisk(Table(0, {DumpTypeGuid}).Build());
  Firmware.FailCall(GetParam().Service, 1, GetParam().Status);
  EXPECT_EQ(Search(), EFI_NOT_FOUND);
  // Without a list no handle may be looked at.
  EXPECT_EQ(Firmware.CountCalls("HandleProtocol"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchHandleListTest,
                         ::testing::Values(HandleListFailure{.Name = "NotFound",
                                                             .Service = "LocateHandleBuffer",
                                                             .Status = EFI_NOT_FOUND},
                                           HandleListFailure{.Name = "OutOfResources",
                                                             .Service = "LocateHandleBuffer",
                                                             .Status = EFI_OUT_OF_RESOURCES},
                                           HandleListFailure{.Name = "DeviceError",
                                                             .Service = "LocateHandleBuffer",
                                                             .Status = EFI_DEVICE_ERROR},
                                           HandleListFailure{.Name = "ItsBufferNotAllocated",
                                                             .Service = "AllocatePool",
                                                             .Status = EFI_OUT_OF_RESOURCES}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DumpPartitionSearchTest, NoBlockIoHandlesIsNotFound) {
  FakeDisk NoBlockIo(1 << 20);
  // The final false leaves Block I/O off the handle. Its path does name a partition, but the
  // search looks only at handles that have Block I/O, so its list is empty.
  NoBlockIo.Install(Firmware, DevicePathBuilder().HardDrive(1, 0, 1, UniqueGuid(0, 0)).End(),
                    false);
  EXPECT_EQ(Search(), EFI_NOT_FOUND);
}

struct AllocationFailure {
  const char *Name;
  unsigned Nth;  // AllocatePool call: 1 is the handle list's own
  EFI_STATUS Status;
};

class SearchAllocationTest : public DumpPartitionSearchTest,
                             public ::testing::WithParamInterface<AllocationFailure> {};

// The first disk holds no dump entry, so the search would go on to the
// second, whose dump partition it would find.
TEST_P(SearchAllocationTest, EndsTheSearchAtOnce) {
  AddDisk(Table(0, {LinuxType}).Build());
  AddDisk(Table(1, {DumpTypeGuid}).Build());
  Firmware.FailCall("AllocatePool", GetParam().Nth, GetParam().Status);
  EXPECT_EQ(Search(), EFI_OUT_OF_RESOURCES);

  // Adding 1 to npos wraps to 0, so the first pass of the loop starts at the first recorded call.
  // Each later pass starts just after the previous match, and after Nth passes Failed is the index
  // of the call that was made to fail.
  size_t Failed = FakeFirmware::npos;
  for (unsigned N = 0; N < GetParam().Nth; ++N) {
    Failed = Firmware.FindCall("AllocatePool", {}, Failed + 1);
    ASSERT_NE(Failed, FakeFirmware::npos);
  }
  // From there on only clean-up is allowed: no read, no lookup and no further allocation, so the
  // second disk is never tried.
  for (size_t Index = Failed + 1; Index < Firmware.Calls().size(); ++Index) {
    EXPECT_EQ(Firmware.Calls()[Index].Service, "FreePool") << "a call after the failed allocation";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchAllocationTest,
    ::testing::Values(
        AllocationFailure{.Name = "FirstHeader", .Nth = 2, .Status = EFI_OUT_OF_RESOURCES},
        AllocationFailure{.Name = "FirstArray", .Nth = 3, .Status = EFI_OUT_OF_RESOURCES},
        AllocationFailure{
            .Name = "PartitionHandlesHeader", .Nth = 4, .Status = EFI_OUT_OF_RESOURCES},
        AllocationFailure{
            .Name = "ArrayWithAnotherStatus", .Nth = 3, .Status = EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A foreign disk's header asking for an array of almost 4 GiB: neither
// allocated nor read, it cannot end the search for the disks after it.
TEST_F(DumpPartitionSearchTest, AHugeArrayOnAnEarlierDiskIsPassedOver) {
  // 0x01FFFFFF × 128 is 0xFFFFFF80, which still fits in 32 bits, so only the 1 MiB limit can stop
  // it. If the search did ask for the buffer, the pool limit would refuse it, and a failed
  // allocation ends the whole search.
  GptDisk &Foreign = AddDisk(Table(0, {DumpTypeGuid}).EntryCount(0x01FFFFFF).Build());
  AddDisk(Table(1, {DumpTypeGuid}).Build());
  ASSERT_EQ(Search(), EFI_SUCCESS);
  EXPECT_EQ(Found, Disks[1]->PartitionHandle(UniqueGuid(1, 0)));
  // Covers every pool request of the run, the handle list included.
  for (UINTN Size : Firmware.PoolSizes()) {
    EXPECT_LE(Size, 0x100000u);
  }
  EXPECT_EQ(Foreign.Disk().Reads().size(), 1u) << "only LBA 1";
}

// --- Reads -----------------------------------------------------------------------

TEST_F(DumpPartitionSearchTest, PerDiskOnlyLba1AndTheEntryArrayAreRead) {
  GptDisk &First = AddDisk(Table(0, {LinuxType, LinuxType}).Build());
  // Block size, array position, entry count and entry size all differ from the first disk's, so
  // values carried over from one disk to the next would show in the extents below.
  GptDisk &Second = AddDisk(
      Table(1, {LinuxType, DumpTypeGuid}, 4096).EntryLba(6).EntryCount(64).EntrySize(256).Build());
  ASSERT_EQ(Search(), EFI_SUCCESS);
  EXPECT_EQ(Found, Second.PartitionHandle(UniqueGuid(1, 1)));

  using Extents = std::vector<std::pair<uint64_t, uint64_t>>;
  auto ReadsOf = [](const FakeDisk &Disk) {
    Extents Reads;
    for (const auto &Read : Disk.Reads()) {
      Reads.emplace_back(Read.Offset, Read.Length);
    }
    return Reads;
  };
  // The first disk's array starts at LBA 2, byte 1024, with 128 entries of 128 bytes. The second's
  // starts at LBA 6, byte 24576, and 64 × 256 is 16384 bytes as well.
  EXPECT_EQ(ReadsOf(First.Disk()), (Extents{{512, 512}, {1024, 128 * 128}}));
  EXPECT_EQ(ReadsOf(Second.Disk()), (Extents{{4096, 4096}, {6 * 4096, 64 * 256}}));
  // Partition handles are tried as disks too: LBA 1 of each, holding no GPT.
  for (const auto &Partition : First.Partitions()) {
    EXPECT_EQ(ReadsOf(*Partition.Disk), (Extents{{512, 512}}));
  }
  // The search ended with the second disk's first dump entry.
  for (const auto &Partition : Second.Partitions()) {
    EXPECT_EQ(ReadsOf(*Partition.Disk), Extents{});
  }
  // Two reads for each disk and one for each of the first disk's two partitions. The total rules
  // out reads of any device not listed above.
  EXPECT_EQ(Firmware.CountCalls("ReadDisk"), 6u);
}

// --- Disks made by sgdisk ------------------------------------------------------

struct SgdiskCase {
  const char *Name;
  std::vector<std::vector<std::string>> Disks;  // sgdisk arguments, one disk each
  size_t WinnerDisk;
  // The unique GUID that the case gives to the expected partition with -u.
  EFI_GUID Winner;
};

class SearchSgdiskTest : public DumpPartitionSearchTest,
                         public ::testing::WithParamInterface<SgdiskCase> {};

// Here the tables come from a real partitioning tool and not from GptBuilder, so a misreading of
// the format shared by the builder and the search would come to light.
TEST_P(SearchSgdiskTest, FindsTheDumpPartition) {
  for (const std::vector<std::string> &Arguments : GetParam().Disks) {
    // 8 MiB, or 16384 blocks of 512 bytes. The image file object lasts for one pass of the loop,
    // while the disk loaded from it stays in Disks.
    DiskImageFile Image(8 << 20);
    ASSERT_TRUE(Image.RunOn(SGDISK_PATH, Arguments));
    AddDisk(LoadDiskImage(Image.Path()));
  }
  ASSERT_EQ(Search(), EFI_SUCCESS);
  EXPECT_EQ(Found, Disks[GetParam().WinnerDisk]->PartitionHandle(GetParam().Winner));
}

// Types EF00 (the ESP), 8300 (Linux) and the dump type by its GUID.
const std::string DumpCode = "66C9B323-F7FC-48B6-BF96-6F32E335A428";
// Each string must spell the same GUID as the constant below that bears its name with "Guid"
// added. sgdisk gets the string and the lookup of the expected handle uses the constant.
const std::string FirstUnique = "5D0A0001-1111-4111-8111-111111111111";
const std::string SecondUnique = "5D0A0002-2222-4222-8222-222222222222";
constexpr EFI_GUID FirstUniqueGuid = {
    0x5D0A0001, 0x1111, 0x4111, {0x81, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
constexpr EFI_GUID SecondUniqueGuid = {
    0x5D0A0002, 0x2222, 0x4222, {0x82, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}};

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchSgdiskTest,
    ::testing::Values(
        SgdiskCase{.Name = "AmongOtherPartitions",
                   .Disks = {{"-n", "1:2048:+1M", "-t", "1:EF00", "-n", "2:0:+1M", "-t", "2:8300",
                              "-n", "3:0:+1M", "-t", "3:" + DumpCode, "-u", "3:" + FirstUnique}},
                   .WinnerDisk = 0,
                   .Winner = FirstUniqueGuid},
        // Entry 2 lies after entry 3 on the disk but before it in the array.
        SgdiskCase{.Name = "EntryOrderNotBlockOrder",
                   .Disks = {{"-n", "3:2048:+1M", "-t", "3:" + DumpCode, "-u", "3:" + SecondUnique,
                              "-n", "2:4096:+1M", "-t", "2:" + DumpCode, "-u", "2:" + FirstUnique}},
                   .WinnerDisk = 0,
                   .Winner = FirstUniqueGuid},
        SgdiskCase{.Name = "MovedAndLargerEntryArray",
                   .Disks = {{"-j", "64", "-S", "256", "-n", "200:2048:+1M", "-t",
                              "200:" + DumpCode, "-u", "200:" + FirstUnique}},
                   .WinnerDisk = 0,
                   .Winner = FirstUniqueGuid},
        SgdiskCase{.Name = "OnTheSecondDisk",
                   .Disks = {{"-n", "1:2048:+1M", "-t", "1:8300", "-u", "1:" + FirstUnique},
                             {"-n", "1:2048:+1M", "-t", "1:EF00", "-n", "2:0:+1M", "-t",
                              "2:" + DumpCode, "-u", "2:" + SecondUnique}},
                   .WinnerDisk = 1,
                   .Winner = SecondUniqueGuid}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
