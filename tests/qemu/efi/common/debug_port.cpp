/*
 * Writes text byte by byte to an I/O port. The number routines build their digits in a local array
 * and pass it to DebugText, so nothing is allocated.
 */
#include "tests/qemu/efi/common/debug_port.h"

#include "platform/io_port.h"

namespace {
constexpr UINT16 DebugConsolePort = 0x402;
}

VOID DebugText(const CHAR8 *Text) {
  for (; *Text != '\0'; ++Text) {
    IoWrite8(DebugConsolePort, static_cast<UINT8>(*Text));
  }
}

VOID DebugHex(UINT64 Value) {
  CHAR8 Digits[19] = "0x";
  for (int Index = 0; Index < 16; ++Index) {
    // The highest digit comes first: Index 0 shifts by 60 and Index 15 by 0, so 0x2A prints as
    // 0x000000000000002a.
    const UINT64 Nibble = (Value >> (60 - 4 * Index)) & 0xF;
    Digits[2 + Index] = static_cast<CHAR8>(Nibble < 10 ? '0' + Nibble : 'a' + Nibble - 10);
  }
  Digits[18] = '\0';
  DebugText(Digits);
}

VOID DebugDecimal(UINT64 Value) {
  // The largest 64-bit value has 20 decimal digits; the last byte is the terminator.
  CHAR8 Digits[21];
  int Cursor = 20;
  Digits[Cursor] = '\0';
  // Digits are filled in from the right, lowest first. The test comes after the body so that 0
  // still prints one digit.
  do {
    Digits[--Cursor] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  DebugText(&Digits[Cursor]);
}
