#include "crashdump/raw_dump_memory_map.h"

#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"

namespace {

// Room for the descriptors that allocating the snapshot's own buffer adds.
constexpr UINTN MemoryMapSlack = 1024;

}  // namespace

bool IsDumpedDescriptor(const EFI_MEMORY_DESCRIPTOR &Descriptor) {
  const UINT32 Type = Descriptor.Type;
  if (Type == EfiReservedMemoryType || Type == EfiMemoryMappedIO ||
      Type == EfiUnacceptedMemoryType) {
    return false;
  }
  // Firmware leaves paging capabilities out of the map it hands out (an OS
  // takes them for the state), so RP here says the pages may not be present.
  // Execute- and write-protection (XP, RO, WP) leave the bytes readable.
  return (Descriptor.Attribute & EFI_MEMORY_RP) == 0;
}

bool MemoryMapSnapshot::NextDumped(UINTN *Index, EFI_MEMORY_DESCRIPTOR *Descriptor) const {
  const UINTN Count = MapSize / DescriptorSize;
  while (*Index < Count) {
    CopyMemory(Descriptor, Descriptors + *Index * DescriptorSize, sizeof(*Descriptor));
    ++*Index;
    if (IsDumpedDescriptor(*Descriptor)) {
      return true;
    }
  }
  return false;
}

EFI_STATUS ReadMemoryMapSnapshot(MemoryMapSnapshot *Snapshot) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status =
      BootServices->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_DEVICE_ERROR;
  }

  MapSize += MemoryMapSlack;
  const UINTN BufferSize = MapSize;
  PoolBuffer Map(AllocateZeroedBuffer(BufferSize));
  if (Map.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = BootServices->GetMemoryMap(&MapSize, Map.As<EFI_MEMORY_DESCRIPTOR>(), &MapKey,
                                      &DescriptorSize, &DescriptorVersion);
  // A stride shorter than the descriptor cannot be walked without overrunning the map.
  if (EFI_ERROR(Status) || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return EFI_DEVICE_ERROR;
  }
  // Firmware may report more than it could have written: nothing lies past the buffer.
  if (MapSize > BufferSize) {
    MapSize = BufferSize;
  }

  Snapshot->MapSize = MapSize;
  Snapshot->DescriptorSize = DescriptorSize;
  Snapshot->Descriptors = static_cast<UINT8 *>(Map.Release());
  return EFI_SUCCESS;
}
