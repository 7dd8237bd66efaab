/*
 * Stores the firmware tables before initialization starts, then returns initialization's status as
 * the image's own.
 */
#include "startup/image_entry.h"

#include "platform/firmware_services.h"
#include "startup/offline_dump_config_table.h"

extern "C" EFI_STATUS EFIAPI OfflineDumpEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  (void)ImageHandle;
  KeepFirmwareTables(Table);
  return OfflineDumpInitialize();
}
