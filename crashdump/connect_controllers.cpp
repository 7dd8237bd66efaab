#include "crashdump/connect_controllers.h"

#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "uefi/block_io.h"
#include "uefi/disk_io.h"

namespace {

bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(BootServices->HandleProtocol(Handle, Protocol, &Interface));
}

bool HasDumpProtocols(EFI_HANDLE Partition) {
  return HasProtocol(Partition, &EFI_BLOCK_IO_PROTOCOL_GUID) &&
         HasProtocol(Partition, &EFI_DISK_IO_PROTOCOL_GUID);
}

}  // namespace

VOID ConnectAllControllers() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  PoolBuffer HandleBuffer(Handles);
  for (UINTN Index = 0; Index < Count; ++Index) {
    // Most handles have no driver to start: that is no failure here.
    BootServices->ConnectController(Handles[Index], nullptr, nullptr, 1);
  }
}

bool ConnectPartition(EFI_HANDLE Partition) {
  if (HasDumpProtocols(Partition)) {
    return true;
  }
  // Its status says nothing the protocols' presence does not.
  BootServices->ConnectController(Partition, nullptr, nullptr, 1);
  return HasDumpProtocols(Partition);
}
