#include "crashdump/dump_partition_search.h"
#include "crashdump/raw_dump_writer.h"
#include "crashdump/ready_to_boot_dump.h"
#include "format/offline_dump_variables.h"
#include "platform/firmware_services.h"
#include "platform/io_port.h"
#include "platform/variable_deletion.h"

namespace {

VOID DumpWhenPermitted() {
  UINT8 UseCapability = 0;
  // Exactly one byte: a longer variable fails with EFI_BUFFER_TOO_SMALL and so permits nothing.
  UINTN Size = sizeof(UseCapability);
  EFI_STATUS Status = RuntimeServices->GetVariable(
      OfflineMemoryDumpUseCapabilityName, &OfflineDumpVendorGuid, nullptr, &Size, &UseCapability);
  if (EFI_ERROR(Status)) {
    return;
  }

  EFI_HANDLE Partition = nullptr;
  Status = FindDumpPartition(UseCapability, &Partition);
  if (Status != EFI_SUCCESS) {
    return;
  }

  // Headless platforms may have no console; the dump matters more than the line.
  if (SystemTable->ConOut != nullptr) {
    SystemTable->ConOut->OutputString(SystemTable->ConOut, u"Performing Crash Dump...\r\n");
  }
  // Nothing is left to do about a failed dump: its header stays invalid.
  WriteRawDump(Partition);
}

}  // namespace

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  // The group may be signalled again (each boot option attempt): run once.
  if (Event != nullptr) {
    BootServices->CloseEvent(Event);
  }

  DumpWhenPermitted();

  // Deleted whatever the dump's outcome, so a failing dump cannot trap the
  // platform in a reset loop; if deletion fails, the next boot tries again.
  DeleteVariable(OfflineCpuContextName, &OfflineDumpVendorGuid);
  IoWrite8(ResetControlPort, ResetControlFullReset);
}
