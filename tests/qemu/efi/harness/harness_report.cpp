/*
 * Reports what earlier boots left behind and then powers off, whether or not the crash context is
 * found.
 */
#include "platform/firmware_services.h"
#include "tests/qemu/efi/common/config_record.h"
#include "tests/qemu/efi/common/debug_port.h"
#include "tests/qemu/efi/common/os_side_interface.h"
#include "tests/qemu/efi/harness/harness_actions.h"

VOID RunReport() {
  ReportOfflineDumpRecord("harness", SystemTable);
  UINTN Size = 0;
  // With size 0 and no buffer, an existing variable that holds data answers EFI_BUFFER_TOO_SMALL,
  // so its presence shows without reading it.
  const EFI_STATUS Status = RuntimeServices->GetVariable(
      OfflineCpuContextName, &OfflineDumpVendorGuid, nullptr, &Size, nullptr);
  DebugText(Status == EFI_BUFFER_TOO_SMALL ? "harness: context present\n"
                                           : "harness: context absent\n");
  DebugText("harness: powering off\n");
  RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}
