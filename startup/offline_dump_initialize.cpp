#include "crashdump/dump_attempts.h"
#include "crashdump/ready_to_boot_dump.h"
#include "format/offline_dump_variables.h"
#include "platform/firmware_services.h"
#include "startup/driver_run_variable.h"
#include "startup/offline_dump_config_table.h"
#include "startup/setup_option.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS ConfigTablePageLimit = 0x100000000ULL;

bool CrashContextPresent() {
  UINTN Size = 0;
  // With no buffer and a size of 0, an existing variable answers EFI_BUFFER_TOO_SMALL, so its
  // presence is learned without reading it.
  EFI_STATUS Status = RuntimeServices->GetVariable(OfflineCpuContextName, &OfflineDumpVendorGuid,
                                                   nullptr, &Size, nullptr);
  return Status == EFI_BUFFER_TOO_SMALL;
}

}  // namespace

EFI_STATUS OfflineDumpInitialize() {
  const bool DumpCapable = ReadSetupDumpCapable();
  const bool ContextPresent = CrashContextPresent();

  EFI_EVENT ReadyToBootEvent = nullptr;
  UINT32 DumpAttempts = 0;
  if (ContextPresent) {
    DumpAttempts = ReadDumpAttempts();
    // An unarmed dump still reports the waiting context to the operating
    // system. With the attempts spent the handler still runs, to say so on
    // the console, which may not be connected yet at start-up.
    ArmReadyToBootDump(&ReadyToBootEvent);
  } else {
    // The operating system took the context away: its count goes with it.
    ForgetDumpAttempts();
  }

  EFI_PHYSICAL_ADDRESS Page = ConfigTablePageLimit;
  EFI_STATUS Status = BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page);
  if (EFI_ERROR(Status)) {
    // The driver reports failure and may be unloaded: its handler must not stay armed.
    if (ReadyToBootEvent != nullptr) {
      BootServices->CloseEvent(ReadyToBootEvent);
    }
    return Status;
  }

  auto *Table = reinterpret_cast<OfflineDumpConfigTable *>(static_cast<UINTN>(Page));
  Table->Version = OfflineDumpConfigTableVersion;
  Table->CrashContextPresent = ContextPresent ? 1 : 0;
  Table->DumpCapable = DumpCapable ? 1 : 0;
  Table->Reserved1 = 0;
  Table->DumpAttempts = DumpAttempts;
  PublishDriverRun(*Table);

  Status = BootServices->InstallConfigurationTable(&OfflineDumpConfigTableGuid, Table);
  if (EFI_ERROR(Status)) {
    BootServices->FreePages(Page, 1);
  }
  return EFI_SUCCESS;
}
