// An EFI application that reports, one "facts: NAME VALUE" line each, how
// this firmware answers the calls whose answers the fake firmware models
// (tests/fake_firmware/), so that firmware_facts.py can hold the fake to
// them. It powers the machine off when done.
#include "platform/firmware_services.h"
#include "tests/qemu/efi/common/debug_port.h"

namespace {

// Vendor GUID of the test variables, and also the event group of the test events.
constexpr EFI_GUID FactsGuid = {
    0x5F1C7A3E, 0x2B4D, 0x4E6F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};

VOID Fact(const CHAR8 *Name, UINT64 Value) {
  DebugText("facts: ");
  DebugText(Name);
  DebugText(" ");
  DebugHex(Value);
  DebugText("\n");
}

// The variable's attributes and first byte, or the lookup's status when it fails.
UINT64 Stored(const CHAR16 *Name) {
  UINT32 Attributes = 0;
  UINT8 Data[8] = {};
  // Goes in as the room in Data and comes back as the variable's size.
  UINTN Size = sizeof(Data);
  const EFI_STATUS Status =
      RuntimeServices->GetVariable(Name, &FactsGuid, &Attributes, &Size, Data);
  // Attributes 7 and first byte 0x11 give 0x711. The result stays below bit 40 while an error
  // status has bit 63 set, so the two cannot be confused.
  return EFI_ERROR(Status) ? Status : (UINT64{Attributes} << 8 | Data[0]);
}

// Most steps report the status of a call and then what Stored finds afterwards, since a refused
// call and a changed variable are separate facts. The order matters: the FactsA steps each start
// from whatever the one before left.
VOID VariableFacts() {
  auto *Set = RuntimeServices->SetVariable;
  const UINT8 One = 0x11, Two = 0x22;
  // Attributes 7 mean non-volatile with boot-service and runtime access; 3 drops runtime access
  // and 6 drops non-volatile. This first write only sets the scene, so its status is not reported.
  Set(u"FactsA", &FactsGuid, 7, 1, &One);
  Fact("rewrite-with-other-attributes", Set(u"FactsA", &FactsGuid, 3, 1, &Two));
  Fact("after-rewrite-with-other-attributes", Stored(u"FactsA"));
  // A data size of 0 asks for deletion.
  Fact("delete-with-other-attributes", Set(u"FactsA", &FactsGuid, 6, 0, nullptr));
  Fact("after-delete-with-other-attributes", Stored(u"FactsA"));
  Fact("delete-with-attributes-0", Set(u"FactsA", &FactsGuid, 0, 0, nullptr));
  Fact("after-delete-with-attributes-0", Stored(u"FactsA"));
  Fact("delete-missing", Set(u"FactsA", &FactsGuid, 7, 0, nullptr));

  // A context left by a loader in boot services, deleted as the driver deletes.
  Set(u"FactsB", &FactsGuid, 3, 1, &One);
  Fact("delete-boot-service-variable-with-7", Set(u"FactsB", &FactsGuid, 7, 0, nullptr));
  Fact("after-delete-boot-service-variable-with-7", Stored(u"FactsB"));
  // Removes FactsB in case the deletion with attributes 7 was refused.
  Set(u"FactsB", &FactsGuid, 0, 0, nullptr);

  Set(u"FactsC", &FactsGuid, 7, 1, &One);
  // Unlike the deletions, this passes attributes 0 with a byte of data. The lookup after it tells
  // whether FactsC still holds 0x11, holds 0x22 or is gone.
  Fact("write-with-attributes-0", Set(u"FactsC", &FactsGuid, 0, 1, &Two));
  Fact("after-write-with-attributes-0", Stored(u"FactsC"));

  const UINT8 Four[4] = {1, 2, 3, 4};
  Set(u"FactsD", &FactsGuid, 7, sizeof(Four), Four);
  UINT8 Buffer[4] = {0xCC, 0xCC, 0xCC, 0xCC};
  // Offers 2 bytes for a 4-byte variable. The 0xCC fill shows whether the failing call touched the
  // buffer: a copied first byte would be 1.
  UINTN Size = 2;
  Fact("get-too-small",
       RuntimeServices->GetVariable(u"FactsD", &FactsGuid, nullptr, &Size, Buffer));
  // Shows whether the firmware replaced the 2 passed in with the size it needs.
  Fact("get-too-small-size", Size);
  Fact("get-too-small-first-byte", Buffer[0]);
  Set(u"FactsD", &FactsGuid, 0, 0, nullptr);
}

using RaiseTplService = EFI_TPL(EFIAPI *)(EFI_TPL);
using RestoreTplService = VOID(EFIAPI *)(EFI_TPL);
using SignalEventService = EFI_STATUS(EFIAPI *)(EFI_EVENT);

// Set by NoteTpl and read by EventFacts after the signal; 0 means the notification has not run.
EFI_TPL NotifiedAt;
VOID EFIAPI NoteTpl(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  // Boot services have no call to ask for the current priority level, but RaiseTPL returns the
  // previous one. 31 is the highest level, so raising to it is allowed from any other, and the
  // restore puts the level back before returning.
  NotifiedAt = reinterpret_cast<RaiseTplService>(BootServices->RaiseTPL)(31);
  reinterpret_cast<RestoreTplService>(BootServices->RestoreTPL)(NotifiedAt);
}

VOID EventFacts() {
  // A case with a RunsAt name also reports the level its notification ran at. The others report
  // only how CreateEventEx answers that level.
  const struct {
    const CHAR8 *Name;
    const CHAR8 *RunsAt;
    EFI_TPL Tpl;
  } Tpls[] = {{"notify-at-application", nullptr, 4},
              {"notify-at-5", nullptr, 5},
              {"notify-at-callback", "notify-at-callback-runs-at", 8},
              {"notify-at-notify", "notify-at-notify-runs-at", 16},
              {"notify-at-high-level", nullptr, 31}};
  for (const auto &Case : Tpls) {
    EFI_EVENT Event = nullptr;
    const EFI_STATUS Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, Case.Tpl, NoteTpl,
                                                          nullptr, &FactsGuid, &Event);
    Fact(Case.Name, Status);
    if (!EFI_ERROR(Status)) {
      // Cleared for each case, so a notification that never runs reports 0 and not the previous
      // case's level.
      NotifiedAt = 0;
      // The application runs at level 4, so a notification at 8 or 16 runs before SignalEvent
      // returns and NotifiedAt can be read straight away.
      reinterpret_cast<SignalEventService>(BootServices->SignalEvent)(Event);
      if (Case.RunsAt != nullptr) {
        Fact(Case.RunsAt, NotifiedAt);
      }
      // Closed before the next case, because signalling one event of a group signals the whole
      // group.
      BootServices->CloseEvent(Event);
    }
  }
}

VOID PageFacts() {
  // With AllocateMaxAddress this is the upper limit on the way in and the allocated page on the
  // way out.
  EFI_PHYSICAL_ADDRESS Page = 0x100000000ULL;
  EFI_STATUS Status = BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page);
  Fact("nvs-page-below-4-gib", Status);
  // The status is tested first because Page is an allocation only on success. A page at 0xFFFFF000
  // ends exactly at 4 GiB and counts as below.
  Fact("nvs-page-ends-below-4-gib", !EFI_ERROR(Status) && Page + EFI_PAGE_SIZE <= 0x100000000ULL);
  const struct {
    const CHAR8 *Name;
    EFI_ALLOCATE_TYPE Type;
    UINT32 MemoryType;
    EFI_PHYSICAL_ADDRESS Address;
  } Refused[] = {{"pages-of-conventional-memory", AllocateAnyPages, 7, 0},
                 {"pages-of-type-15", AllocateAnyPages, 15, 0},
                 {"pages-below-0xfff", AllocateMaxAddress, EfiBootServicesData, 0xFFF},
                 {"pages-at-an-unaligned-address", AllocateAddress, EfiBootServicesData, 0x1001}};
  for (const auto &Case : Refused) {
    // AllocatePages may write the address back, so each case passes a local copy of the constant
    // entry.
    EFI_PHYSICAL_ADDRESS Address = Case.Address;
    Fact(Case.Name, BootServices->AllocatePages(
                        Case.Type, static_cast<EFI_MEMORY_TYPE>(Case.MemoryType), 1, &Address));
  }
}

VOID MemoryMapFacts() {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  BootServices->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  Fact("descriptor-size", DescriptorSize);
  // The test for 0 comes first to keep the remainder from dividing by zero.
  Fact("map-size-is-whole-descriptors", DescriptorSize != 0 && Size % DescriptorSize == 0);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FactsEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  (void)ImageHandle;
  // Comes before the fact functions, which reach the firmware through BootServices and
  // RuntimeServices.
  KeepFirmwareTables(Table);
  VariableFacts();
  EventFacts();
  PageFacts();
  MemoryMapFacts();
  // Printed before the shutdown, which does not return on success, so the line marks a run that
  // got through all the facts.
  DebugText("facts: done\n");
  RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
