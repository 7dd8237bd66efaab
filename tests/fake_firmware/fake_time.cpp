// The clock, the watchdog and timer events.
#include <fmt/format.h>

#include "tests/fake_firmware/fake_firmware.h"

void FakeFirmware::AdvanceTime(UINT64 Ticks) {
  Now_ += Ticks;
  if (WatchdogDeadline_ && Now_ >= *WatchdogDeadline_ && !WatchdogExpired_) {
    WatchdogExpired_ = true;
    Log("WatchdogExpired");
  }
  for (auto &Record : Events_) {
    if (Record->Closed || Record->TimerDue == 0 || Now_ < Record->TimerDue) {
      continue;
    }
    Record->Signalled = true;
    if (Record->TimerPeriod == 0) {
      Record->TimerDue = 0;
    } else {
      while (Record->TimerDue <= Now_) {
        Record->TimerDue += Record->TimerPeriod;
      }
    }
  }
}

void FakeFirmware::AccountWrite(UINT64 Bytes) {
  if (WriteSpeed_ != 0) {
    AdvanceTime(Bytes * TicksPerSecond / WriteSpeed_);
  }
}

EFI_STATUS FakeFirmware::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                     EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                     EFI_EVENT *Event) {
  if (EFI_STATUS S = Enter("CreateEvent", fmt::format("{:#x}", Type)); EFI_ERROR(S)) {
    return S;
  }
  if (Event == nullptr || ((Type & EVT_NOTIFY_SIGNAL) != 0 && NotifyFunction == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto Record = std::make_unique<EventRecord>();
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Notify = NotifyFunction;
  Record->Context = NotifyContext;
  *Event = Record.get();
  Events_.push_back(std::move(Record));
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  if (EFI_STATUS S =
          Enter("SetTimer", fmt::format("{}:{}", static_cast<unsigned>(Type), TriggerTime));
      EFI_ERROR(S)) {
    return S;
  }
  for (auto &Record : Events_) {
    if (Record.get() != Event) {
      continue;
    }
    if (Record->Closed || (Record->Type & EVT_TIMER) == 0 || Type > TimerRelative) {
      return EFI_INVALID_PARAMETER;
    }
    // As UEFI says: a period of 0 fires at every timer tick; the fake's tick is 1.
    Record->TimerPeriod = Type == TimerPeriodic ? (TriggerTime == 0 ? 1 : TriggerTime) : 0;
    Record->TimerDue = Type == TimerCancel ? 0 : Now_ + (TriggerTime == 0 ? 1 : TriggerTime);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FakeFirmware::CheckEvent(EFI_EVENT Event) {
  if (EFI_STATUS S = Enter("CheckEvent"); EFI_ERROR(S)) {
    return S;
  }
  for (auto &Record : Events_) {
    if (Record.get() != Event) {
      continue;
    }
    // A notify-signal event is never in the signalled state for its caller.
    if (Record->Closed || (Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Record->Signalled) {
      return EFI_NOT_READY;
    }
    Record->Signalled = false;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FakeFirmware::SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                          const CHAR16 *WatchdogData) {
  (void)WatchdogCode;
  if (EFI_STATUS S = Enter("SetWatchdogTimer", fmt::format("{}", Timeout)); EFI_ERROR(S)) {
    return S;
  }
  if (DataSize != 0 && WatchdogData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Timeout == 0) {
    WatchdogDeadline_.reset();
  } else {
    WatchdogDeadline_ = Now_ + Timeout * TicksPerSecond;
  }
  return EFI_SUCCESS;
}

void FakeFirmware::OnConnect(EFI_HANDLE Controller, std::function<void()> Connect) {
  OnConnect_[Controller] = std::move(Connect);
}

EFI_STATUS FakeFirmware::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                                           VOID *RemainingDevicePath, BOOLEAN Recursive) {
  (void)DriverImageHandle;
  (void)RemainingDevicePath;
  if (EFI_STATUS S = Enter("ConnectController", Recursive != 0 ? "recursive" : ""); EFI_ERROR(S)) {
    return S;
  }
  if (Protocols_.count(Controller) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = OnConnect_.find(Controller);
  if (It == OnConnect_.end()) {
    // As firmware: no driver for a controller that has nothing to start.
    return EFI_NOT_FOUND;
  }
  auto Connect = std::move(It->second);
  OnConnect_.erase(It);
  Connect();
  return EFI_SUCCESS;
}
