#include "tests/qemu/efi/common/config_record.h"

#include "platform/firmware_services.h"
#include "tests/qemu/efi/common/debug_port.h"

const OfflineDumpConfigTable *FindOfflineDumpRecord(const EFI_SYSTEM_TABLE *Table) {
  for (UINTN Index = 0; Index < Table->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE &Entry = Table->ConfigurationTable[Index];
    if (GuidsEqual(&Entry.VendorGuid, &OfflineDumpConfigTableGuid)) {
      // The pointer is the one in the table, not a copy, so the caller reads the live record and
      // must not free it.
      return static_cast<const OfflineDumpConfigTable *>(Entry.VendorTable);
    }
  }
  return nullptr;
}

VOID ReportOfflineDumpRecord(const CHAR8 *Who, const EFI_SYSTEM_TABLE *Table) {
  DebugText(Who);
  const OfflineDumpConfigTable *Record = FindOfflineDumpRecord(Table);
  if (Record == nullptr) {
    DebugText(": record missing\n");
    return;
  }
  DebugText(": record Version=");
  DebugDecimal(Record->Version);
  DebugText(" CrashContextPresent=");
  DebugDecimal(Record->CrashContextPresent);
  DebugText(" DumpCapable=");
  DebugDecimal(Record->DumpCapable);
  DebugText(" Reserved1=");
  DebugDecimal(Record->Reserved1);
  DebugText(" DumpAttempts=");
  DebugDecimal(Record->DumpAttempts);
  DebugText("\n");
}
