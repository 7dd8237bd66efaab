/*
 * Creates an event that runs OnReadyToBoot when the ready-to-boot group is signalled.
 */
#include "crashdump/ready_to_boot_dump.h"
#include "platform/firmware_services.h"

EFI_STATUS ArmReadyToBootDump(EFI_EVENT *Event) {
  // Event groups arrived with UEFI 2.0.
  if (SystemTable->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) {
    // An older boot services table ends before CreateEventEx.
    return EFI_UNSUPPORTED;
  }
  return BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                                     &EFI_EVENT_GROUP_READY_TO_BOOT, Event);
}
