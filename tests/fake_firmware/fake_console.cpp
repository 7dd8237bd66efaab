// The two consoles (ConOut, StdErr) and the port writes.
#include <fmt/format.h>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/utf8_text.h"

EFI_STATUS FakeFirmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  if (EFI_STATUS S = Enter("OutputString", String ? Utf8(String) : ""); EFI_ERROR(S)) {
    return S;
  }
  // The console is told by address, so a copied protocol struct is refused. A refused call is
  // logged but adds no text.
  if ((This != &ConOut_ && This != &StdErr_) || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  (This == &ConOut_ ? Console_ : StdErrText_) += String;
  return EFI_SUCCESS;
}

std::string FakeFirmware::ConsoleTextUtf8() const { return Utf8(Console_); }

void FakeFirmware::RecordPortWrite(UINT16 Port, UINT8 Value) {
  // Logging puts the write in sequence with the service calls: port 0x402 with value 10 reads
  // "0x402=0x0a".
  Log("PortWrite", fmt::format("{:#x}={:#04x}", Port, Value));
  PortWrites_.push_back({Port, Value});
}
