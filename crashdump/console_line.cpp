#include "crashdump/console_line.h"

#include "platform/firmware_services.h"

ConsoleLine &ConsoleLine::Text(const CHAR16 *Text) {
  for (; *Text != 0 && Length_ + 1 < Capacity; ++Text) {
    Buffer_[Length_++] = *Text;
  }
  return *this;
}

ConsoleLine &ConsoleLine::Decimal(UINT64 Value) {
  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0 && Length_ + 1 < Capacity) {
    Buffer_[Length_++] = Digits[--Count];
  }
  return *this;
}

VOID ConsoleLine::Show() {
  Buffer_[Length_] = 0;
  // Headless platforms may have no console; the dump matters more than the line.
  if (SystemTable->ConOut != nullptr) {
    SystemTable->ConOut->OutputString(SystemTable->ConOut, Buffer_);
  }
}
