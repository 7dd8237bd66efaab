#include "crashdump/dump_progress.h"

#include "crashdump/console_line.h"
#include "platform/firmware_services.h"

namespace {

constexpr UINT64 TimerUnitsPerSecond = 10000000;  // of 100 ns
constexpr UINT64 MiB = 1ULL << 20;

}  // namespace

DumpProgress::DumpProgress(UINT64 Total) : Total_(Total) {
  if (SystemTable->ConOut == nullptr) {
    return;
  }
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(BootServices->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer))) {
    return;
  }
  // Without its timer the dump goes on without progress.
  if (EFI_ERROR(BootServices->SetTimer(Timer, TimerPeriodic,
                                       ProgressPeriodSeconds * TimerUnitsPerSecond))) {
    BootServices->CloseEvent(Timer);
    return;
  }
  Timer_ = Timer;
}

DumpProgress::~DumpProgress() {
  if (Timer_ != nullptr) {
    BootServices->CloseEvent(Timer_);
  }
}

VOID DumpProgress::Advance(UINT64 Bytes) {
  Done_ += Bytes;
  // One call that reads the event's state: the line costs only when due.
  if (Timer_ == nullptr || BootServices->CheckEvent(Timer_) != EFI_SUCCESS || Total_ == 0) {
    return;
  }
  ConsoleLine()
      .Text(u"  ")
      .Decimal(Done_ * 100 / Total_)
      .Text(u"% (")
      .Decimal(Done_ / MiB)
      .Text(u" of ")
      .Decimal(Total_ / MiB)
      .Text(u" MiB)\r\n")
      .Show();
}
