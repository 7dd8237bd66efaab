// Events and event groups.
#include <utility>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

// The driver never waits on an event, so only the fake knows this type bit.
constexpr UINT32 EvtNotifyWait = 0x00000100;

}  // namespace

EFI_STATUS FakeFirmware::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                                       const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  if (EFI_STATUS S = Enter("CreateEventEx"); EFI_ERROR(S)) {
    return S;
  }
  // Only an event that notifies needs a function and a valid TPL; with neither bit set, both go
  // unchecked.
  const bool Notifies = (Type & (EVT_NOTIFY_SIGNAL | EvtNotifyWait)) != 0;
  if (Event == nullptr || (Notifies && NotifyFunction == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // As OVMF: a notification runs at TPL_CALLBACK or TPL_NOTIFY, never at
  // TPL_APPLICATION or TPL_HIGH_LEVEL.
  if (Notifies && NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY) {
    return EFI_INVALID_PARAMETER;
  }
  auto Record = std::make_unique<EventRecord>();
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Notify = NotifyFunction;
  Record->Context = NotifyContext;
  if (EventGroup != nullptr) {
    Record->Group = *EventGroup;
  }
  *Event = Record.get();
  // The handle given out is the record's address. Holding records by unique_ptr keeps that address
  // fixed when the vector grows.
  Events_.push_back(std::move(Record));
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CloseEvent(EFI_EVENT Event) {
  if (EFI_STATUS S = Enter("CloseEvent"); EFI_ERROR(S)) {
    return S;
  }
  for (auto &Record : Events_) {
    if (Record.get() == Event && !Record->Closed) {
      // Closing only marks the record. Its address is therefore not reused, a second close is
      // refused, and a snapshot held by SignalEventGroup stays valid.
      Record->Closed = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

const FakeFirmware::EventRecord *FakeFirmware::FindEvent(EFI_EVENT Event) const {
  for (auto &Record : Events_) {
    // Handles are compared without being dereferenced, so an unknown one just gives null. Closed
    // events are found as well, with their final counts.
    if (Record.get() == Event) {
      return Record.get();
    }
  }
  return nullptr;
}

std::vector<EFI_EVENT> FakeFirmware::LiveEvents() const {
  std::vector<EFI_EVENT> Live;
  for (auto &Record : Events_) {
    if (!Record->Closed) {
      Live.push_back(Record.get());
    }
  }
  return Live;
}

void FakeFirmware::SignalEventGroup(const EFI_GUID &Group) {
  Log("SignalEventGroup", ToString(Group));
  // Notifications may create or close events: walk a snapshot, recheck each.
  std::vector<EventRecord *> Members;
  for (auto &Record : Events_) {
    if (Record->Group && *Record->Group == Group) {
      Members.push_back(Record.get());
    }
  }
  for (EventRecord *Record : Members) {
    // An event closed by an earlier notification is skipped here, and one created meanwhile is not
    // in the snapshot. Members without EVT_NOTIFY_SIGNAL do not run.
    if (!Record->Closed && (Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
      ++Record->Notified;
      // Calls made inside the notification are logged at its TPL. Saving the old value, rather
      // than assuming TPL_APPLICATION, lets a notification signal another group.
      const EFI_TPL Caller = std::exchange(CurrentTpl_, Record->NotifyTpl);
      Record->Notify(Record, const_cast<VOID *>(Record->Context));
      CurrentTpl_ = Caller;
    }
  }
}
