// A boot-service driver loaded before offline_dump.efi in the boot that
// dumps: it fills pages whose addresses and contents the host then looks for
// in the image, and reports the driver's record at ready-to-boot, ahead of
// the dump (its notification runs at a higher TPL).
#include "crashdump/raw_dump_memory_map.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "tests/qemu/efi/common/config_record.h"
#include "tests/qemu/efi/common/debug_port.h"
#include "tests/qemu/efi/common/fw_cfg.h"
#include "tests/qemu/efi/common/known_bytes.h"
#include "tests/qemu/efi/common/memory_map_copy.h"
#include "tests/qemu/efi/probe/physical_memory.h"

namespace {

VOID FillKnownPage(EFI_PHYSICAL_ADDRESS Address) {
  PoolBuffer Page(AllocateBuffer(EFI_PAGE_SIZE));
  if (Page.IsNull()) {
    DebugText("probe: no pool for the page\n");
    return;
  }
  for (UINT64 Index = 0; Index < known_bytes::PageWords; ++Index) {
    Page.As<UINT64>()[Index] = known_bytes::PageWord(Address, Index);
  }
  CopyToPhysical(Address, Page.As(), EFI_PAGE_SIZE);
  DebugText("probe: page ");
  DebugHex(Address);
  DebugText(" filled\n");
}

// The bytes a dump of this map holds: the writer's own allocations later
// move pages between dumped types, which leaves this sum as it is.
VOID ReportMemoryMap() {
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  PoolBuffer Map(CopyMemoryMap(&MapSize, &DescriptorSize));
  if (Map.IsNull()) {
    DebugText("probe: no memory map\n");
    return;
  }
  UINT64 DumpedBytes = 0;
  for (UINTN At = 0; At + DescriptorSize <= MapSize; At += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map.As() + At);
    if (IsDumpedDescriptor(*Descriptor)) {
      DumpedBytes += Descriptor->NumberOfPages * EFI_PAGE_SIZE;
    }
  }
  DebugText("probe: memory map of ");
  DebugDecimal(MapSize / DescriptorSize);
  DebugText(" descriptors, ");
  DebugDecimal(DescriptorSize);
  DebugText(" bytes apart, dumpable bytes ");
  DebugHex(DumpedBytes);
  DebugText("\n");
}

// What a boot manager may do before it signals ready-to-boot: arm the
// watchdog, here for the seconds that the host asks for, if it asks.
VOID ArmWatchdogIfAsked() {
  CHAR8 Text[24];
  if (!ReadFwCfgFile("opt/offline_dump/watchdog", Text, sizeof(Text))) {
    return;
  }
  UINTN Seconds = 0;
  for (const CHAR8 *Digit = Text; *Digit >= '0' && *Digit <= '9'; ++Digit) {
    Seconds = Seconds * 10 + static_cast<UINTN>(*Digit - '0');
  }
  // Codes up to 0xFFFF are the firmware's own.
  const EFI_STATUS Status = BootServices->SetWatchdogTimer(Seconds, 0x10000, 0, nullptr);
  DebugText("probe: watchdog armed for ");
  DebugDecimal(Seconds);
  DebugText(" s, status ");
  DebugHex(Status);
  DebugText("\n");
}

VOID EFIAPI ProbeReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  BootServices->CloseEvent(Event);
  ReportOfflineDumpRecord("probe", SystemTable);
  ReportMemoryMap();
  ArmWatchdogIfAsked();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  (void)ImageHandle;
  KeepFirmwareTables(Table);
  DebugText("probe: loaded\n");

  EFI_PHYSICAL_ADDRESS Anywhere = 0;
  EFI_STATUS Status =
      BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Anywhere);
  if (EFI_ERROR(Status)) {
    DebugText("probe: no page, status ");
    DebugHex(Status);
    DebugText("\n");
  } else {
    FillKnownPage(Anywhere);
  }

  // The first range of the map starts at 0; its first page is knowable only
  // when it is ours.
  EFI_PHYSICAL_ADDRESS Zero = 0;
  Status = BootServices->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Zero);
  if (EFI_ERROR(Status)) {
    DebugText("probe: page zero unavailable, status ");
    DebugHex(Status);
    DebugText("\n");
  } else {
    FillKnownPage(Zero);
  }

  EFI_EVENT Event = nullptr;
  Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeReadyToBoot, nullptr,
                                       &EFI_EVENT_GROUP_READY_TO_BOOT, &Event);
  if (EFI_ERROR(Status)) {
    DebugText("probe: no ready-to-boot event, status ");
    DebugHex(Status);
    DebugText("\n");
  }
  return EFI_SUCCESS;
}
