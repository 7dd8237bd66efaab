#include "crashdump/connect_controllers.h"
#include "crashdump/console_line.h"
#include "crashdump/dump_attempts.h"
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
  // A partition found without Disk I/O, even once its own controller is
  // connected, is searched for again below like one not found.
  if (Status == EFI_SUCCESS && !ConnectPartition(Partition)) {
    Status = EFI_NOT_FOUND;
  }
  if (Status == EFI_NOT_FOUND) {
    // The dump partition's disk may not be connected yet (fast boot): a
    // crash would be lost without a word. Only a boot with a context pays.
    ConnectAllControllers();
    Status = FindDumpPartition(UseCapability, &Partition);
  }
  if (Status != EFI_SUCCESS) {
    return;
  }

  ConsoleLine().Text(u"Performing Crash Dump...\r\n").Show();
  // Nothing is left to do about a failed dump: its header stays invalid.
  WriteRawDump(Partition);
}

VOID ReportGivenUp(UINT32 Attempts) {
  ConsoleLine()
      .Text(u"Offline crash dump: ")
      .Decimal(Attempts)
      .Text(
          u" dump attempts did not finish; no dump this boot, the crash context is kept for "
          u"the operating system.\r\n")
      .Show();
}

}  // namespace

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  // The group may be signalled again (each boot option attempt): run once.
  if (Event != nullptr) {
    BootServices->CloseEvent(Event);
  }

  // A dump that hangs or resets part way would otherwise start again on
  // every boot, and the operating system would never run.
  const UINT32 Attempts = ReadDumpAttempts();
  if (Attempts >= OfflineDumpMaxAttempts) {
    ReportGivenUp(Attempts);
    return;
  }
  // Counted before anything that may not return. A record that cannot be
  // written leaves the attempt unbounded; the dump is still worth more.
  RecordDumpAttempts(Attempts + 1);

  // A boot manager may arm its watchdog (5 minutes) before signalling
  // ready-to-boot: it would reset the platform in the middle of any dump
  // longer than that, and the next boot would dump again.
  BootServices->SetWatchdogTimer(0, 0, 0, nullptr);

  DumpWhenPermitted();

  // Deleted whatever the dump's outcome, so a failing dump cannot trap the
  // platform in a reset loop. The count goes only with the context: if the
  // deletion fails, the next boot tries again, within the bound.
  if (!EFI_ERROR(DeleteVariable(OfflineCpuContextName, &OfflineDumpVendorGuid))) {
    ForgetDumpAttempts();
  }
  IoWrite8(ResetControlPort, ResetControlFullReset);
}
