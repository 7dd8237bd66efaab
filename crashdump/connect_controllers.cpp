#include "crashdump/connect_controllers.h"

#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"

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
