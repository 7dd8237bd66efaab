// One line of text for the firmware console, built without a C library.
#pragma once

#include "uefi/base_types.h"

class ConsoleLine {
 public:
  ConsoleLine &Text(const CHAR16 *Text);
  ConsoleLine &Decimal(UINT64 Value);
  // Writes the line to ConOut; nothing when the platform has no console.
  VOID Show();

 private:
  // Longer lines are cut: none that the driver shows comes near it.
  static constexpr UINTN Capacity = 160;
  CHAR16 Buffer_[Capacity] = {};
  UINTN Length_ = 0;
};
