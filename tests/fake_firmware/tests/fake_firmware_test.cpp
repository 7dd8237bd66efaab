// The fake firmware's own behaviour: a test that trusts a wrong fake proves nothing.
#include "tests/fake_firmware/fake_firmware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/fake_firmware/device_path_builder.h"
#include "tests/fake_firmware/fake_disk.h"
#include "tests/support/external_guids.h"
#include "uefi/device_path.h"

namespace {

constexpr EFI_GUID TestGuid = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

// Size is in and out: the caller passes the buffer's capacity and gets back the variable's length,
// on success and when the buffer is too small.
TEST(FakeFirmwareTest, GetVariableFollowsTheSizeRules) {
  FakeFirmware Fw;
  auto *Rt = Fw.RuntimeServices();
  UINT8 Buffer[8] = {};
  UINTN Size = sizeof(Buffer);
  EXPECT_EQ(Rt->GetVariable(u"Missing", &TestGuid, nullptr, &Size, Buffer), EFI_NOT_FOUND);

  Fw.PutVariable(u"Four", TestGuid, {1, 2, 3, 4});
  Size = 0;
  EXPECT_EQ(Rt->GetVariable(u"Four", &TestGuid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  Size = 3;
  EXPECT_EQ(Rt->GetVariable(u"Four", &TestGuid, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  Size = sizeof(Buffer);
  UINT32 Attributes = 0;
  EXPECT_EQ(Rt->GetVariable(u"Four", &TestGuid, &Attributes, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Attributes, 7u);
  EXPECT_EQ(Buffer[3], 4);
  // A null buffer is fine while Size is too small, as in the query above, but is refused once Size
  // would let the data be copied.
  Size = sizeof(Buffer);
  EXPECT_EQ(Rt->GetVariable(u"Four", &TestGuid, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);

  // Writing zero bytes with the stored attributes deletes the variable, which is why the same call
  // then finds nothing.
  EXPECT_EQ(Rt->SetVariable(u"Four", &TestGuid, 7, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.FindVariable(u"Four", TestGuid));
  EXPECT_EQ(Rt->SetVariable(u"Four", &TestGuid, 7, 0, nullptr), EFI_NOT_FOUND);
}

TEST(FakeFirmwareTest, EveryUnmodelledSlotFailsCleanly) {
  FakeFirmware Fw;
  using Service = EFI_STATUS(EFIAPI *)();
  // Walks the table as an array of pointers, from its first service after the header to one past
  // the struct; this holds only while each member is pointer-sized.
  auto **Slots = reinterpret_cast<VOID **>(&Fw.BootServices()->RaiseTPL);
  auto **End = reinterpret_cast<VOID **>(Fw.BootServices() + 1);
  for (; Slots != End; ++Slots) {
    ASSERT_NE(*Slots, nullptr);
  }
  EXPECT_EQ(reinterpret_cast<Service>(Fw.BootServices()->LoadImage)(), EFI_UNSUPPORTED);
  EXPECT_EQ(reinterpret_cast<Service>(Fw.RuntimeServices()->ResetSystem)(), EFI_UNSUPPORTED);
}

TEST(FakeFirmwareTest, FaultInjectionHitsTheNthCallOnly) {
  FakeFirmware Fw;
  // The count is 1-based and starts at the next AllocatePool: A and C succeed, B fails and leaves
  // nothing allocated, so two blocks stay live.
  Fw.FailCall("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  VOID *A = nullptr, *B = nullptr, *C = nullptr;
  EXPECT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 8, &A), EFI_SUCCESS);
  EXPECT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 8, &B), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 8, &C), EFI_SUCCESS);
  EXPECT_EQ(Fw.LivePoolCount(), 2u);
  EXPECT_EQ(Fw.BootServices()->FreePool(A), EFI_SUCCESS);
  // A second free of A is refused and counted in BadFreeCount; the test goes on, so a double free
  // in code under test is found by checking that counter.
  EXPECT_EQ(Fw.BootServices()->FreePool(A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.BadFreeCount(), 1u);
  EXPECT_EQ(Fw.BootServices()->FreePool(C), EFI_SUCCESS);
  EXPECT_EQ(Fw.CountCalls("AllocatePool"), 3u);
}

TEST(FakeFirmwareTest, PoolLimitRefusesOnlyLargerRequests) {
  FakeFirmware Fw;
  // The limit is inclusive and applies to the size of one request: 4097 is refused, 4096 passes.
  Fw.SetPoolLimit(4096);
  VOID *Buffer = nullptr;
  EXPECT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 4097, &Buffer),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw.LivePoolCount(), 0u);
  ASSERT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 4096, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Fw.BootServices()->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Fw.CountCalls("AllocatePool"), 2u);
}

TEST(FakeFirmwareTest, MemoryMapUsesTheLargerStrideAndTheSizeProtocol) {
  FakeFirmware Fw;
  Fw.AddVirtualRange(EfiConventionalMemory, 0x100000, 16);
  Fw.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 1);
  // Zero sizes and a null map ask for the space needed: two descriptors at a 48-byte stride make
  // 96, and that size then serves the real call.
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Fw.BootServices()->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 96u);
  EXPECT_EQ(DescriptorSize, 48u);
  std::vector<uint8_t> Map(Size);
  EXPECT_EQ(
      Fw.BootServices()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()),
                                      &Key, &DescriptorSize, &Version),
      EFI_SUCCESS);
  EFI_MEMORY_DESCRIPTOR Second;
  // The next descriptor starts DescriptorSize bytes on, not sizeof(EFI_MEMORY_DESCRIPTOR), which
  // is 40; indexing the map as an array would read it 8 bytes early. The copy also avoids
  // depending on the byte buffer's alignment.
  std::memcpy(&Second, Map.data() + DescriptorSize, sizeof(Second));
  EXPECT_EQ(Second.Type, EfiMemoryMappedIO);
  EXPECT_EQ(Second.PhysicalStart, 0xFEC00000u);
  EXPECT_EQ(Version, 1u);
}

TEST(FakeFirmwareTest, DescriptorsCarryTheirAttributes) {
  FakeFirmware Fw;
  const EFI_PHYSICAL_ADDRESS Ram = Fw.AddHostRange(EfiConventionalMemory, 1);
  Fw.AddVirtualRange(EfiRuntimeServicesCode, 0x7F000000, 2);
  Fw.SetAttribute(0x7F000000, 0x8000000000004000);
  Fw.AddInaccessibleRange(15, 1, 0x200F);
  UINTN Size = 4096, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  std::vector<uint8_t> Map(Size);
  ASSERT_EQ(
      Fw.BootServices()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()),
                                      &Key, &DescriptorSize, &Version),
      EFI_SUCCESS);
  ASSERT_EQ(Size, 3 * DescriptorSize);
  const uint64_t Want[][2] = {{7, 0xF}, {5, 0x8000000000004000}, {15, 0x200F}};
  for (size_t Index = 0; Index < 3; ++Index) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    std::memcpy(&Descriptor, Map.data() + Index * DescriptorSize, sizeof(Descriptor));
    EXPECT_EQ(Descriptor.Type, Want[Index][0]) << Index;
    EXPECT_EQ(Descriptor.Attribute, Want[Index][1]) << Index;
  }
  EXPECT_EQ(*reinterpret_cast<volatile uint8_t *>(Ram), 7) << "the default fill";
}

TEST(FakeFirmwareDeathTest, InaccessibleMemoryFaultsWhenRead) {
  FakeFirmware Fw;
  auto *Bytes =
      reinterpret_cast<volatile uint8_t *>(Fw.AddInaccessibleRange(EfiConventionalMemory, 1, 0));
  // The statement runs in a child process and must kill it; the empty pattern accepts any output.
  // The volatile read keeps the compiler from dropping a load whose value is unused.
  EXPECT_DEATH({ (void)Bytes[100]; }, "");
}

TEST(FakeFirmwareTest, MemoryMapWithAShortStrideStaysInsideTheReportedSize) {
  FakeFirmware Fw;
  // A 32-byte stride is shorter than the 40-byte descriptor, so writing the second one whole at
  // offset 32 would reach byte 72 of a 64-byte buffer.
  Fw.SetDescriptorSize(32);
  Fw.AddVirtualRange(EfiConventionalMemory, 0x100000, 16);
  Fw.AddVirtualRange(EfiLoaderData, 0x200000, 1);
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Fw.BootServices()->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
            EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, 64u);
  // Exactly the reported size: a write past it shows under AddressSanitizer.
  auto Map = std::make_unique<uint8_t[]>(Size);
  EXPECT_EQ(
      Fw.BootServices()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.get()),
                                      &Key, &DescriptorSize, &Version),
      EFI_SUCCESS);
  // Offset 32 holds the low byte of the second descriptor's Type, its first field, so the stride
  // was followed.
  EXPECT_EQ(Map[32], EfiLoaderData);
}

int Runs;
// Closes its own event while the notification is still running, so the fake must cope with an
// event that vanishes while it is signalling the group.
VOID EFIAPI CountAndClose(EFI_EVENT Event, VOID *) {
  ++Runs;
  FakeFirmware::Active().BootServices()->CloseEvent(Event);
}

TEST(FakeFirmwareTest, VirtualMemoryIsWhatTheVirtualRangesCoverTogether) {
  FakeFirmware Fw;
  // The first two ranges touch and together cover 0x100000000 up to 0x100003000; the third stands
  // apart at 0x100010000, leaving a gap.
  Fw.AddVirtualRange(EfiConventionalMemory, 0x100000000, 2);
  Fw.AddVirtualRange(EfiLoaderData, 0x100002000, 1);
  Fw.AddVirtualRange(EfiConventionalMemory, 0x100010000, 1);
  auto At = [](UINT64 Address) { return reinterpret_cast<const void *>(Address); };
  EXPECT_TRUE(Fw.IsVirtualMemory(At(0x100001000), 0x2000));
  EXPECT_FALSE(Fw.IsVirtualMemory(At(0x100001000), 0x2001)) << "runs into the gap";
  // 0x100002000 + 0xF000 ends at 0x100011000, so both ends are covered and only the gap between
  // makes it fail; a check of the end points alone would pass.
  EXPECT_FALSE(Fw.IsVirtualMemory(At(0x100002000), 0xF000));
  EXPECT_TRUE(Fw.IsVirtualMemory(At(0x100010000), 0x1000));
  EXPECT_FALSE(Fw.IsVirtualMemory(At(0xFFFFF000), 0x2000));
}

TEST(FakeFirmwareTest, SignallingAGroupRunsEachLiveMemberOnce) {
  FakeFirmware Fw;
  Runs = 0;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Fw.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountAndClose,
                                             nullptr, &ReadyToBootGroupGuid, &Event),
            EFI_SUCCESS);
  Fw.SignalEventGroup(TestGuid);
  EXPECT_EQ(Runs, 0);
  Fw.SignalEventGroup(ReadyToBootGroupGuid);
  // The first signal runs the notification, which closes the event; the second finds no member, so
  // the count stays 1.
  Fw.SignalEventGroup(ReadyToBootGroupGuid);
  EXPECT_EQ(Runs, 1);
  EXPECT_TRUE(Fw.LiveEvents().empty());
}

TEST(FakeFirmwareTest, FileStorageTruncatesUnlessToldToKeepTheBytes) {
  const auto Path =
      std::filesystem::temp_directory_path() / ("fake_file_storage." + std::to_string(::getpid()));
  const std::vector<uint8_t> Bytes = {1, 2, 3, 4};
  {
    FileStorage Storage(Path.string());
    Storage.Write(8192, Bytes.size(), Bytes.data());
    // The read spans 8190 to 8197: two bytes before the written ones and two past the file's end,
    // and both pairs come back as zeros.
    EXPECT_EQ(Storage.Read(8190, 8), (std::vector<uint8_t>{0, 0, 1, 2, 3, 4, 0, 0}));
  }
  {
    FileStorage Storage(Path.string(), FileStorage::KeepContents{});
    EXPECT_EQ(Storage.Read(8192, 4), Bytes);
  }
  {
    FileStorage Storage(Path.string());
    EXPECT_EQ(Storage.Read(8192, 4), std::vector<uint8_t>(4, 0));
  }
  std::filesystem::remove(Path);
}

TEST(FakeFirmwareTest, DiskIoChecksMediaAndBoundsAndPartitionsShareStorage) {
  FakeFirmware Fw;
  FakeDisk Disk(1 << 20);
  // The partition covers disk bytes 4096 to 12287; its Disk I/O offsets count from its own start,
  // so offset 10 lands at disk byte 4106.
  auto Part = Disk.Partition(4096, 8192);
  EFI_DISK_IO_PROTOCOL *Io = Part->DiskIo();
  const uint8_t Bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(Io->WriteDisk(Io, 1, 10, 4, Bytes), EFI_SUCCESS);
  EXPECT_EQ(Disk.Read(4096 + 10, 4), std::vector<uint8_t>({1, 2, 3, 4}));
  EXPECT_EQ(Io->WriteDisk(Io, 2, 10, 4, Bytes), EFI_MEDIA_CHANGED);
  // 8190 + 4 passes the partition's 8192 bytes and is refused, though the disk goes on; a write of
  // zero bytes exactly at the end is allowed.
  EXPECT_EQ(Io->WriteDisk(Io, 1, 8190, 4, Bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Io->WriteDisk(Io, 1, 8192, 0, Bytes), EFI_SUCCESS);
  Part->SetMaxWriteSize(2);
  EXPECT_EQ(Io->WriteDisk(Io, 1, 0, 4, Bytes), EFI_BAD_BUFFER_SIZE);
  // Refused writes are logged and counted too: two successes and three failures make five, and
  // entry 0 keeps the caller's buffer address.
  ASSERT_EQ(Part->Writes().size(), 5u);
  EXPECT_EQ(Part->Writes()[0].Buffer, reinterpret_cast<uint64_t>(Bytes));
  EXPECT_EQ(Fw.CountCalls("WriteDisk"), 5u);
}

TEST(FakeFirmwareTest, HandleDatabaseListsByProtocolInCreationOrder) {
  FakeFirmware Fw;
  FakeDisk First(1 << 16), Second(1 << 16);
  EFI_HANDLE A = First.Install(Fw, DevicePathBuilder().Pci(1, 0).End());
  // A handle without Block I/O, created between the two disks, must be skipped without disturbing
  // their order.
  EFI_HANDLE NoBlockIo = Fw.CreateHandle();
  EFI_HANDLE B = Second.Install(Fw, {}, true, false);
  UINTN Count = 0;
  EFI_HANDLE *List = nullptr;
  ASSERT_EQ(Fw.BootServices()->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr,
                                                  &Count, &List),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(List[0], A);
  EXPECT_EQ(List[1], B);
  VOID *Interface = nullptr;
  EXPECT_EQ(Fw.BootServices()->HandleProtocol(B, &EFI_DISK_IO_PROTOCOL_GUID, &Interface),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Fw.BootServices()->HandleProtocol(A, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(Interface)[0], 1);
  EXPECT_EQ(Fw.BootServices()->HandleProtocol(NoBlockIo, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface),
            EFI_UNSUPPORTED);
  // The list comes from pool and belongs to the caller; LivePoolCount would show a forgotten one.
  EXPECT_EQ(Fw.BootServices()->FreePool(List), EFI_SUCCESS);
  EXPECT_EQ(Fw.LivePoolCount(), 0u);
}

// As measured in OVMF: attributes other than the stored ones are refused for
// a rewrite and for a deletion alike; attributes 0 delete whatever is stored.
TEST(FakeFirmwareTest, SetVariableRefusesAttributesOtherThanTheStoredOnes) {
  FakeFirmware Fw;
  auto *Rt = Fw.RuntimeServices();
  const UINT8 One = 0x11, Two = 0x22;
  // A is stored with 7: a rewrite with 3 and a deletion with 6 are both refused, and the old byte
  // 0x11 must survive them.
  ASSERT_EQ(Rt->SetVariable(u"A", &TestGuid, 7, 1, &One), EFI_SUCCESS);
  EXPECT_EQ(Rt->SetVariable(u"A", &TestGuid, 3, 1, &Two), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetVariable(u"A", &TestGuid, 6, 0, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_TRUE(Fw.FindVariable(u"A", TestGuid));
  EXPECT_EQ(Fw.FindVariable(u"A", TestGuid)->Data, std::vector<uint8_t>{0x11});
  EXPECT_EQ(Rt->SetVariable(u"A", &TestGuid, 7, 1, &Two), EFI_SUCCESS);
  EXPECT_EQ(Fw.FindVariable(u"A", TestGuid)->Data, std::vector<uint8_t>{0x22});
  EXPECT_EQ(Rt->SetVariable(u"A", &TestGuid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.FindVariable(u"A", TestGuid));

  // A superset of the stored attributes is no better: 7 cannot delete what was stored with 3.
  ASSERT_EQ(Rt->SetVariable(u"B", &TestGuid, 3, 1, &One), EFI_SUCCESS);
  EXPECT_EQ(Rt->SetVariable(u"B", &TestGuid, 7, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetVariable(u"B", &TestGuid, 3, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.FindVariable(u"B", TestGuid));
  ASSERT_EQ(Rt->SetVariable(u"C", &TestGuid, 7, 1, &One), EFI_SUCCESS);
  // With attributes 0 the variable goes even though one byte of data is passed; Two is not stored.
  EXPECT_EQ(Rt->SetVariable(u"C", &TestGuid, 0, 1, &Two), EFI_SUCCESS);
  EXPECT_FALSE(Fw.FindVariable(u"C", TestGuid));
}

// The injected error replaces the status only after the data has been copied, so callers must go
// by the status and not by whether the buffer changed.
TEST(FakeFirmwareTest, InjectedReadFailuresComeAfterTheTransfer) {
  FakeFirmware Fw;
  Fw.PutVariable(u"Four", TestGuid, {1, 2, 3, 4});
  UINT8 Buffer[4] = {};
  UINTN Size = sizeof(Buffer);
  Fw.FailCall("GetVariable", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw.RuntimeServices()->GetVariable(u"Four", &TestGuid, nullptr, &Size, Buffer),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(Buffer[3], 4);

  FakeDisk Disk(1 << 16);
  Disk.Write(512, {9, 8, 7});
  EFI_DISK_IO_PROTOCOL *Io = Disk.DiskIo();
  Fw.FailCall("ReadDisk", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Io->ReadDisk(Io, 1, 512, 3, Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(Buffer[0], 9);
  EXPECT_EQ(Buffer[2], 7);
  ASSERT_EQ(Disk.Reads().size(), 1u);
  EXPECT_EQ(Disk.Reads()[0].Status, EFI_DEVICE_ERROR);
}

TEST(FakeFirmwareTest, AnInjectedWarningComesAfterTheCallsWork) {
  FakeFirmware Fw;
  Fw.PutVariable(u"Four", TestGuid, {1, 2, 3, 4});
  UINT8 Buffer[4] = {};
  UINTN Size = sizeof(Buffer);
  // 5 has the error bit clear, which makes it a warning: the call does its work and then returns
  // it.
  Fw.FailCall("GetVariable", 1, 5);
  EXPECT_EQ(Fw.RuntimeServices()->GetVariable(u"Four", &TestGuid, nullptr, &Size, Buffer), 5u);
  EXPECT_EQ(Buffer[3], 4);
  // The call's own failure wins over the warning.
  Size = 2;
  Fw.FailCall("GetVariable", 1, 5);
  EXPECT_EQ(Fw.RuntimeServices()->GetVariable(u"Four", &TestGuid, nullptr, &Size, Buffer),
            EFI_BUFFER_TOO_SMALL);
  VOID *Pool = nullptr;
  Fw.FailCall("AllocatePool", 1, 5);
  // The allocation happens despite the non-zero status, so the caller owns the block and must free
  // it.
  EXPECT_EQ(Fw.BootServices()->AllocatePool(EfiBootServicesData, 8, &Pool), 5u);
  ASSERT_NE(Pool, nullptr);
  EXPECT_EQ(Fw.LivePoolCount(), 1u);
  EXPECT_EQ(Fw.BootServices()->FreePool(Pool), EFI_SUCCESS);
  EXPECT_EQ(Fw.BootServices()->FreePool(nullptr), EFI_INVALID_PARAMETER) << "no stale warning";
}

TEST(FakeFirmwareTest, FreedPoolIsHandedOutAgainWithItsOldBytes) {
  FakeFirmware Fw;
  Fw.SetPoolFill(0x01);
  auto *Bs = Fw.BootServices();
  VOID *First = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 100, &First), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(First)[99], 0x01);
  std::memset(First, 0x7E, 100);
  ASSERT_EQ(Bs->FreePool(First), EFI_SUCCESS);
  VOID *Again = nullptr;
  // The smaller request takes the freed 100-byte block, and its old 0x7E bytes are not cleared;
  // code that reads pool before writing it meets stale data here.
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 90, &Again), EFI_SUCCESS);
  EXPECT_EQ(Again, First);
  EXPECT_EQ(static_cast<uint8_t *>(Again)[89], 0x7E);
  VOID *Fresh = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 100, &Fresh), EFI_SUCCESS);
  EXPECT_NE(Fresh, First);
  EXPECT_EQ(static_cast<uint8_t *>(Fresh)[0], 0x01);
  EXPECT_EQ(Bs->FreePool(Again), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Fresh), EFI_SUCCESS);
}

// As measured in OVMF (a page below 4 GiB for AllocateMaxAddress, the
// statuses for a limit nothing fits under, an unaligned address and the
// types it refuses).
TEST(FakeFirmwareTest, AllocatePagesHonoursTheTypeAndTheAddress) {
  FakeFirmware Fw;
  auto *Bs = Fw.BootServices();
  // For AllocateMaxAddress the argument goes in as the upper limit and comes back as the address;
  // the whole page must lie below 4 GiB, hence Page + 4096 in the check.
  EFI_PHYSICAL_ADDRESS Page = 0x100000000;
  ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page), EFI_SUCCESS);
  EXPECT_LE(Page + 4096, 0x100000000u);
  EXPECT_EQ(Page % 4096, 0u);
  std::memset(reinterpret_cast<void *>(Page), 0, 4096);

  // Two pages from page 8 of the low region; Taken is the second of them, so asking for it by
  // address fails until FreePages releases both.
  EFI_PHYSICAL_ADDRESS Named = Fw.LowRegionStart() + UINT64{8} * 4096;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 2, &Named), EFI_SUCCESS);
  EXPECT_EQ(Named, Fw.LowRegionStart() + UINT64{8} * 4096);
  EFI_PHYSICAL_ADDRESS Taken = Named + 4096;
  EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Taken), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS Unaligned = Fw.LowRegionStart() + 1;
  EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Unaligned), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS Tiny = 0xFFF;
  EXPECT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Tiny),
            EFI_OUT_OF_RESOURCES);
  for (UINT32 Refused : {7u, 15u, 0x6FFFFFFFu}) {
    EFI_PHYSICAL_ADDRESS Any = 0;
    EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(Refused), 1, &Any),
              EFI_INVALID_PARAMETER)
        << Refused;
  }
  EXPECT_EQ(Bs->FreePages(Named, 2), EFI_SUCCESS);
  EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Taken), EFI_SUCCESS);
  EXPECT_EQ(Fw.PageAllocations()[0].MemoryType, EfiACPIMemoryNVS);
}

TEST(FakeFirmwareTest, StdErrIsAConsoleOfItsOwn) {
  FakeFirmware Fw;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Fw.SystemTable()->ConOut;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Err = Fw.SystemTable()->StdErr;
  ASSERT_NE(Out, Err);
  EXPECT_EQ(Err->OutputString(Err, u"err"), EFI_SUCCESS);
  EXPECT_EQ(Out->OutputString(Out, u"out"), EFI_SUCCESS);
  EXPECT_EQ(Fw.ConsoleText(), u"out");
  EXPECT_EQ(Fw.StdErrText(), u"err");
}

EFI_TPL SeenTpl;
// Records the TPL in force while the notification runs, read from the active fake because the
// event is created with a null context.
VOID EFIAPI NoteTpl(EFI_EVENT, VOID *) { SeenTpl = FakeFirmware::Active().CurrentTpl(); }

// As measured in OVMF: a notification runs at TPL_CALLBACK or TPL_NOTIFY only,
// and at that TPL.
TEST(FakeFirmwareTest, NotificationsRunAtTheirOwnTpl) {
  FakeFirmware Fw;
  EFI_EVENT Event = nullptr;
  for (EFI_TPL Refused : {0u, 4u, 5u, 31u}) {
    EXPECT_EQ(Fw.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, Refused, NoteTpl, nullptr,
                                               &TestGuid, &Event),
              EFI_INVALID_PARAMETER)
        << Refused;
  }
  // Without a notify flag or function the TPL is not checked, so 4 is accepted here.
  EXPECT_EQ(Fw.BootServices()->CreateEventEx(0, 4, nullptr, nullptr, &TestGuid, &Event),
            EFI_SUCCESS);
  for (EFI_TPL Tpl : {8u, 16u}) {
    ASSERT_EQ(Fw.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, Tpl, NoteTpl, nullptr,
                                               &ReadyToBootGroupGuid, &Event),
              EFI_SUCCESS);
    // Cleared so that a value left by the round before cannot pass for this one.
    SeenTpl = 0;
    Fw.SignalEventGroup(ReadyToBootGroupGuid);
    EXPECT_EQ(SeenTpl, Tpl);
    // Closing the event keeps it out of the next round's signal, where it would run as well and
    // could overwrite SeenTpl.
    EXPECT_EQ(Fw.BootServices()->CloseEvent(Event), EFI_SUCCESS);
    EXPECT_EQ(Fw.CurrentTpl(), 4u);
  }
}

TEST(FakeFirmwareTest, AMapTailLeavesTheSizeNoMultipleOfTheStride) {
  FakeFirmware Fw;
  Fw.AddVirtualRange(EfiConventionalMemory, 0x100000, 16);
  // One 48-byte descriptor plus 20 tail bytes make 68; a reader that steps by DescriptorSize must
  // stop after the first, since the tail holds no whole descriptor.
  Fw.SetMapTailBytes(20);
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Fw.BootServices()->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 68u);
  auto Map = std::make_unique<uint8_t[]>(Size);
  EXPECT_EQ(
      Fw.BootServices()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.get()),
                                      &Key, &DescriptorSize, &Version),
      EFI_SUCCESS);
  EXPECT_EQ(Size, 68u);
}

TEST(FakeFirmwareDeathTest, ASecondInstanceAborts) {
  FakeFirmware Fw;
  // Callbacks reach the fake through the static Active(), which can mean only one instance. The
  // second is built in a child process, whose stderr must contain the pattern.
  EXPECT_DEATH({ FakeFirmware Second; }, "second instance");
}

}  // namespace
