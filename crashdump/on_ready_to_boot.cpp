#include "crashdump/ready_to_boot_dump.h"

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
}
