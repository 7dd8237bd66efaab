/*
 * Fetches the firmware memory map in two calls, one to learn its size and one to fill a pool
 * buffer, which then passes to the caller.
 */
#include "tests/qemu/efi/common/memory_map_copy.h"

#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"

VOID *CopyMemoryMap(UINTN *MapSize, UINTN *DescriptorSize) {
  UINTN MapKey = 0;
  UINT32 DescriptorVersion = 0;
  *MapSize = 0;
  // With no buffer and size 0 this call is expected to fail with EFI_BUFFER_TOO_SMALL. Only the
  // size it reports matters, so the status is not looked at.
  BootServices->GetMemoryMap(MapSize, nullptr, &MapKey, DescriptorSize, &DescriptorVersion);
  // Room for the descriptors that this allocation itself may add.
  *MapSize += 1024;
  PoolBuffer Map(AllocateZeroedBuffer(*MapSize));
  // On success the second call sets MapSize to the bytes the map really takes, without the spare
  // room.
  if (Map.IsNull() ||
      EFI_ERROR(BootServices->GetMemoryMap(MapSize, Map.As<EFI_MEMORY_DESCRIPTOR>(), &MapKey,
                                           DescriptorSize, &DescriptorVersion))) {
    return nullptr;
  }
  return Map.Release();
}
