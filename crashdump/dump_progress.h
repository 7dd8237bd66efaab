// Progress on the console while the memory is written: percent and MiB,
// at most one line every ProgressPeriodSeconds, so that a dump of a large
// machine does not look hung. Nothing when the platform has no console.
#pragma once

#include "uefi/base_types.h"

constexpr UINT64 ProgressPeriodSeconds = 3;

class DumpProgress {
 public:
  // Total: the bytes of memory the dump writes.
  explicit DumpProgress(UINT64 Total);
  DumpProgress(const DumpProgress &) = delete;
  DumpProgress &operator=(const DumpProgress &) = delete;
  ~DumpProgress();

  // Bytes more are written; shows a line when the period has passed.
  VOID Advance(UINT64 Bytes);

 private:
  EFI_EVENT Timer_ = nullptr;  // none without a console, or when none could be had
  UINT64 Total_;
  UINT64 Done_ = 0;
};
