/*
 * Writes raw physical memory to the dump partition as one sequential stream from partition offset
 * 0, with no header, through the firmware's disk I/O. RunBaseline finds the partition by its
 * unique GUID, copies the memory map and walks it until the requested byte count is written or the
 * map ends. A missing partition, a missing map or a failed write prints a debug line and returns,
 * so the port write at the end is reached only when every write succeeded.
 */
#include "platform/firmware_services.h"
#include "platform/io_port.h"
#include "platform/pool_buffer.h"
#include "tests/qemu/efi/debug_port.h"
#include "tests/qemu/efi/device_path_walk.h"
#include "tests/qemu/efi/harness_actions.h"
#include "tests/qemu/efi/known_bytes.h"
#include "tests/qemu/efi/memory_map_copy.h"
#include "uefi/block_io.h"
#include "uefi/disk_io.h"

namespace {

// Below virtio-blk's 1 GiB limit for one request, and a multiple of any block size.
constexpr UINT64 BaselineChunkBytes = 512ULL << 20;

struct Partition {
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  UINT32 MediaId = 0;
};

// Takes the first handle whose hard drive node carries a GUID signature equal to the known one.
// Found->DiskIo is filled in while handles are still being tested, so after a false return it may
// belong to some other disk.
bool FindDumpPartitionByGuid(Partition *Found) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr,
                                                 &Count, &Handles))) {
    return false;
  }
  PoolBuffer HandleList(Handles);
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                               reinterpret_cast<VOID **>(&Path))) ||
        EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &EFI_BLOCK_IO_PROTOCOL_GUID,
                                               reinterpret_cast<VOID **>(&BlockIo))) ||
        EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &EFI_DISK_IO_PROTOCOL_GUID,
                                               reinterpret_cast<VOID **>(&Found->DiskIo)))) {
      continue;
    }
    const HARDDRIVE_DEVICE_PATH *Node = FindHardDriveNode(Path);
    if (Node != nullptr && Node->SignatureType == SIGNATURE_TYPE_GUID &&
        CompareMemory(Node->Signature, &known_bytes::DumpPartitionUniqueGuid, sizeof(EFI_GUID)) ==
            0) {
      Found->MediaId = BlockIo->Media->MediaId;
      return true;
    }
  }
  return false;
}

}  // namespace

VOID RunBaseline(const HarnessCommand &Command) {
  Partition Target;
  if (!FindDumpPartitionByGuid(&Target)) {
    DebugText("harness: no dump partition\n");
    return;
  }
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  PoolBuffer Map(CopyMemoryMap(&MapSize, &DescriptorSize));
  if (Map.IsNull()) {
    DebugText("harness: no memory map\n");
    return;
  }

  SystemTable->ConOut->OutputString(SystemTable->ConOut, u"Baseline write...\r\n");
  UINT64 Left = Command.BaselineBytes;
  UINT64 Offset = 0;
  // The step is DescriptorSize, not sizeof(EFI_MEMORY_DESCRIPTOR), because firmware may use
  // descriptors longer than the struct.
  for (UINTN At = 0; At + DescriptorSize <= MapSize && Left != 0; At += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map.As() + At);
    // Skipped ranges advance neither Offset nor Left, so the ranges that are written lie back to
    // back on the disk.
    if (Descriptor->Type == EfiReservedMemoryType || Descriptor->Type == EfiMemoryMappedIO) {
      continue;
    }
    UINT64 Address = Descriptor->PhysicalStart;
    UINT64 Bytes = Descriptor->NumberOfPages * EFI_PAGE_SIZE;
    // Block I/O refuses a buffer at address 0 on some controllers.
    if (Address == 0 && Bytes != 0) {
      Address += EFI_PAGE_SIZE;
      Bytes -= EFI_PAGE_SIZE;
    }
    while (Bytes != 0 && Left != 0) {
      // The smallest of three limits wins: with enough Left, a range of 1.25 GiB goes out as 512,
      // 512 and 256 MiB.
      UINT64 Chunk = Bytes < BaselineChunkBytes ? Bytes : BaselineChunkBytes;
      Chunk = Chunk < Left ? Chunk : Left;
      const EFI_STATUS Status = Target.DiskIo->WriteDisk(
          Target.DiskIo, Target.MediaId, Offset, Chunk, reinterpret_cast<const VOID *>(Address));
      if (EFI_ERROR(Status)) {
        DebugText("harness: baseline write failed, status ");
        DebugHex(Status);
        DebugText("\n");
        return;
      }
      Address += Chunk;
      Bytes -= Chunk;
      Offset += Chunk;
      Left -= Chunk;
    }
  }
  DebugText("harness: baseline wrote ");
  // Offset is the count really written, which is below BaselineBytes when the map ran out first.
  DebugDecimal(Offset);
  DebugText(" bytes\n");
  IoWrite8(0xCF9, 0x06);
}
