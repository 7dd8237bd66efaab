#include "crashdump/raw_dump_memory_map.h"
#include "platform/firmware_services.h"
#include "platform/io_port.h"
#include "platform/pool_buffer.h"
#include "tests/qemu/efi/common/debug_port.h"
#include "tests/qemu/efi/common/known_bytes.h"
#include "tests/qemu/efi/common/memory_map_copy.h"
#include "tests/qemu/efi/harness/device_path_walk.h"
#include "tests/qemu/efi/harness/harness_actions.h"
#include "uefi/block_io.h"
#include "uefi/disk_io.h"

namespace {

// Below virtio-blk's 1 GiB limit for one request, and a multiple of any block size.
constexpr UINT64 BaselineChunkBytes = 512ULL << 20;

struct Partition {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  UINT32 MediaId = 0;
};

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
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                               reinterpret_cast<VOID **>(&Path))) ||
        EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &EFI_BLOCK_IO_PROTOCOL_GUID,
                                               reinterpret_cast<VOID **>(&Found->BlockIo))) ||
        EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &EFI_DISK_IO_PROTOCOL_GUID,
                                               reinterpret_cast<VOID **>(&Found->DiskIo)))) {
      continue;
    }
    const HARDDRIVE_DEVICE_PATH *Node = FindHardDriveNode(Path);
    if (Node != nullptr && Node->SignatureType == SIGNATURE_TYPE_GUID &&
        CompareMemory(Node->Signature, &known_bytes::DumpPartitionUniqueGuid, sizeof(EFI_GUID)) ==
            0) {
      Found->MediaId = Found->BlockIo->Media->MediaId;
      return true;
    }
  }
  return false;
}

// Where the next write goes, what is left to write and what was written.
struct BaselineProgress {
  UINT64 Offset = 0;
  UINT64 Left = 0;
  UINT64 Written = 0;
};

// Writes memory from Address on, in chunks, until Bytes or Progress->Left
// runs out. False, reported, on a failed write.
bool WriteMemoryRun(const Partition &Target, UINT64 Address, UINT64 Bytes,
                    BaselineProgress *Progress) {
  // Block I/O refuses a buffer at address 0 on some controllers. The page
  // is left out but its place kept, so that the later bytes land at the
  // offsets the driver's image gives them.
  if (Address == 0 && Bytes != 0) {
    const UINT64 Skipped = Progress->Left < EFI_PAGE_SIZE ? Progress->Left : EFI_PAGE_SIZE;
    Address += EFI_PAGE_SIZE;
    Bytes -= EFI_PAGE_SIZE;
    Progress->Offset += Skipped;
    Progress->Left -= Skipped;
  }
  while (Bytes != 0 && Progress->Left != 0) {
    UINT64 Chunk = Bytes < BaselineChunkBytes ? Bytes : BaselineChunkBytes;
    Chunk = Chunk < Progress->Left ? Chunk : Progress->Left;
    const EFI_STATUS Status =
        Target.DiskIo->WriteDisk(Target.DiskIo, Target.MediaId, Progress->Offset, Chunk,
                                 reinterpret_cast<const VOID *>(Address));
    if (EFI_ERROR(Status)) {
      DebugText("harness: baseline write failed, status ");
      DebugHex(Status);
      DebugText("\n");
      return false;
    }
    Address += Chunk;
    Bytes -= Chunk;
    Progress->Offset += Chunk;
    Progress->Written += Chunk;
    Progress->Left -= Chunk;
  }
  return true;
}

}  // namespace

// At BaselineOffset 0 every write is block-aligned; at the offset of the
// image's first data byte each write starts where the driver's does.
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
  BaselineProgress Progress;
  Progress.Offset = Command.BaselineOffset;
  Progress.Left = Command.BaselineBytes;
  UINT64 Ranges = 0;
  // Ranges that follow each other in memory go out as one run, as the
  // driver writes them.
  UINT64 RunStart = 0;
  UINT64 RunBytes = 0;
  for (UINTN At = 0; At + DescriptorSize <= MapSize; At += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map.As() + At);
    if (!IsDumpedDescriptor(*Descriptor)) {
      continue;
    }
    ++Ranges;
    const UINT64 Bytes = Descriptor->NumberOfPages * EFI_PAGE_SIZE;
    if (RunBytes != 0 && Descriptor->PhysicalStart == RunStart + RunBytes) {
      RunBytes += Bytes;
      continue;
    }
    if (!WriteMemoryRun(Target, RunStart, RunBytes, &Progress)) {
      return;
    }
    RunStart = Descriptor->PhysicalStart;
    RunBytes = Bytes;
  }
  if (!WriteMemoryRun(Target, RunStart, RunBytes, &Progress)) {
    return;
  }
  // The driver flushes three times: after zeroing the header, after the data
  // and after the header; this one stands for the one after the data, the
  // others cover a block each. Only these two statuses fail, as in the driver:
  // a device without a write cache may answer EFI_UNSUPPORTED.
  const EFI_STATUS Status = Target.BlockIo->FlushBlocks(Target.BlockIo);
  if (Status == EFI_DEVICE_ERROR || Status == EFI_NO_MEDIA) {
    DebugText("harness: baseline flush failed, status ");
    DebugHex(Status);
    DebugText("\n");
    return;
  }
  DebugText("harness: baseline wrote ");
  DebugDecimal(Progress.Written);
  DebugText(" bytes from offset ");
  DebugDecimal(Command.BaselineOffset);
  DebugText(", ranges ");
  DebugDecimal(Ranges);
  DebugText("\n");
  IoWrite8(0xCF9, 0x06);
}
