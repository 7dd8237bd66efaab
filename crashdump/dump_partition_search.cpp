#include "crashdump/dump_partition_search.h"

#include "crashdump/gpt_entry_array.h"
#include "crashdump/partition_device_path.h"
#include "format/offline_dump_variables.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "uefi/block_io.h"
#include "uefi/device_path.h"
#include "uefi/disk_io.h"
#include "uefi/gpt.h"

namespace {

struct HandleList {
  const EFI_HANDLE *Handles;
  UINTN Count;
};

// A disk's device path without its end node: the partitions on that disk
// have paths that begin with these bytes.
struct DiskPath {
  const EFI_DEVICE_PATH_PROTOCOL *Nodes;
  UINTN Length;
};

// The first handle of the list, in its order, whose device path names the
// partition below the disk whose table holds the entry. Another disk's
// partition may carry the same unique GUID (a copied table, say), and the
// dump must not land there.
bool FindPartitionHandle(const HandleList &List, const DiskPath &Disk,
                         const EFI_GUID *UniquePartitionGuid, EFI_HANDLE *Found) {
  for (UINTN Index = 0; Index < List.Count; ++Index) {
    VOID *DevicePath = nullptr;
    EFI_STATUS Status = BootServices->HandleProtocol(List.Handles[Index],
                                                     &EFI_DEVICE_PATH_PROTOCOL_GUID, &DevicePath);
    // Some firmware installs a protocol with a NULL interface: there is no path to walk.
    if (EFI_ERROR(Status) || DevicePath == nullptr) {
      continue;
    }
    if (DevicePathNamesPartition(Disk.Nodes, Disk.Length,
                                 static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(DevicePath),
                                 UniquePartitionGuid)) {
      *Found = List.Handles[Index];
      return true;
    }
  }
  return false;
}

// The handle of the first dump-type entry, in array order, that has one.
bool FindDumpEntryHandle(const UINT8 *Entries, const GptEntryArray &Layout, const HandleList &List,
                         const DiskPath &Disk, EFI_HANDLE *Found) {
  for (UINT32 Index = 0; Index < Layout.Count; ++Index) {
    const UINT8 *Entry = Entries + static_cast<UINTN>(Index) * Layout.EntrySize;
    EFI_GUID TypeGuid;
    CopyMemory(&TypeGuid, Entry + offsetof(EFI_PARTITION_ENTRY, PartitionTypeGUID),
               sizeof(TypeGuid));
    if (!GuidsEqual(&TypeGuid, &DumpPartitionTypeGuid)) {
      continue;
    }
    EFI_GUID UniqueGuid;
    CopyMemory(&UniqueGuid, Entry + offsetof(EFI_PARTITION_ENTRY, UniquePartitionGUID),
               sizeof(UniqueGuid));
    if (FindPartitionHandle(List, Disk, &UniqueGuid, Found)) {
      return true;
    }
  }
  return false;
}

// EFI_SUCCESS with *PartitionHandle set; EFI_OUT_OF_RESOURCES, which ends the
// search; or EFI_NOT_FOUND when this disk is passed over, whatever failed.
EFI_STATUS SearchDisk(EFI_HANDLE Disk, const HandleList &List, EFI_HANDLE *PartitionHandle) {
  // A protocol installed with a NULL interface, or a Block I/O without
  // media, is a disk that cannot be read.
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(Disk, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface);
  if (Status != EFI_SUCCESS || Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  const EFI_BLOCK_IO_MEDIA *Media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface)->Media;
  if (Media == nullptr) {
    return EFI_NOT_FOUND;
  }
  Interface = nullptr;
  Status = BootServices->HandleProtocol(Disk, &EFI_DISK_IO_PROTOCOL_GUID, &Interface);
  if (Status != EFI_SUCCESS || Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *DiskIo = static_cast<EFI_DISK_IO_PROTOCOL *>(Interface);
  // Without a path of its own, no partition can be shown to lie on this disk;
  // nor with a path of the end node alone, which every partition's extends.
  Interface = nullptr;
  Status = BootServices->HandleProtocol(Disk, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Interface);
  DiskPath Path = {static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Interface), 0};
  if (Status != EFI_SUCCESS || Path.Nodes == nullptr ||
      !DevicePathLengthBeforeEnd(Path.Nodes, &Path.Length) || Path.Length == 0) {
    return EFI_NOT_FOUND;
  }
  const UINT32 MediaId = Media->MediaId;
  const UINT32 BlockSize = Media->BlockSize;
  // LBA 1 must hold every header field read: a smaller block is no GPT disk.
  if (BlockSize < EfiPartitionTableHeaderFieldsSize) {
    return EFI_NOT_FOUND;
  }

  PoolBuffer Header(AllocateBuffer(BlockSize));
  if (Header.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = DiskIo->ReadDisk(DiskIo, MediaId, BlockSize, BlockSize, Header.As());
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  GptEntryArray Layout;
  if (!LocateGptEntryArray(Header.As(), BlockSize, &Layout)) {
    return EFI_NOT_FOUND;
  }

  PoolBuffer Entries(AllocateBuffer(Layout.ByteCount));
  if (Entries.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = DiskIo->ReadDisk(DiskIo, MediaId, Layout.Offset, Layout.ByteCount, Entries.As());
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Found = nullptr;
  if (!FindDumpEntryHandle(Entries.As(), Layout, List, Path, &Found)) {
    return EFI_NOT_FOUND;
  }
  *PartitionHandle = Found;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FindDumpPartition(UINT8 UseCapability, EFI_HANDLE *PartitionHandle) {
  if ((UseCapability & OfflineDumpCapabilityEnabled) == 0) {
    return EFI_UNSUPPORTED;
  }
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                       nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  PoolBuffer HandleBuffer(Handles);
  // Every Block I/O handle is tried as a disk, partitions included.
  const HandleList List = {Handles, HandleCount};
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    Status = SearchDisk(Handles[Index], List, PartitionHandle);
    if (Status != EFI_NOT_FOUND) {
      return Status;
    }
  }
  return EFI_NOT_FOUND;
}
