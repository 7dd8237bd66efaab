#include "tests/qemu/efi/harness/harness_command.h"

namespace {

bool IsSpace(CHAR8 C) { return C == ' ' || C == '\n' || C == '\r' || C == '\t'; }

// Compares the word [Begin, End) with a NUL-terminated literal.
bool WordIs(const CHAR8 *Begin, const CHAR8 *End, const CHAR8 *Literal) {
  for (; Begin != End; ++Begin, ++Literal) {
    if (*Literal == '\0' || *Begin != *Literal) {
      return false;
    }
  }
  // The literal must end here too: "set" against "setup" stops at the 'u' and does not match.
  return *Literal == '\0';
}

bool ParseNumber(const CHAR8 *Begin, const CHAR8 *End, UINT64 *Value) {
  UINT64 Base = 10;
  // Needs a digit after the prefix: "0x" alone stays decimal and is refused at the 'x'.
  if (End - Begin > 2 && Begin[0] == '0' && (Begin[1] == 'x' || Begin[1] == 'X')) {
    Base = 16;
    Begin += 2;
  }
  if (Begin == End) {
    return false;
  }
  UINT64 Result = 0;
  for (; Begin != End; ++Begin) {
    UINT64 Digit;
    const CHAR8 C = *Begin;
    if (C >= '0' && C <= '9') {
      Digit = static_cast<UINT64>(C - '0');
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = static_cast<UINT64>(C - 'a' + 10);
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = static_cast<UINT64>(C - 'A' + 10);
    } else {
      return false;
    }
    if (Digit >= Base) {
      return false;
    }
    // "0x1F" goes from 1 to 1 * 16 + 15 = 31.
    Result = Result * Base + Digit;
  }
  *Value = Result;
  return true;
}

bool ApplyWord(const CHAR8 *Begin, const CHAR8 *End, HarnessCommand *Command) {
  const CHAR8 *Equals = Begin;
  while (Equals != End && *Equals != '=') {
    ++Equals;
  }
  if (Equals == End) {
    if (WordIs(Begin, End, "setup")) {
      Command->Action = HarnessAction::Setup;
    } else if (WordIs(Begin, End, "report")) {
      Command->Action = HarnessAction::Report;
    } else if (WordIs(Begin, End, "baseline")) {
      Command->Action = HarnessAction::Baseline;
    } else {
      return false;
    }
    return true;
  }
  const CHAR8 *Value = Equals + 1;
  if (WordIs(Begin, Equals, "capability") && WordIs(Value, End, "none")) {
    Command->HasCapability = false;
    return true;
  }
  if (WordIs(Begin, Equals, "context") && WordIs(Value, End, "cpus")) {
    Command->CaptureProcessors = true;
    return true;
  }
  UINT64 Number = 0;
  if (!ParseNumber(Value, End, &Number)) {
    return false;
  }
  if (WordIs(Begin, Equals, "capability") && Number <= 0xFF) {
    Command->HasCapability = true;
    Command->Capability = static_cast<UINT8>(Number);
  } else if (WordIs(Begin, Equals, "records") && Number <= 0xFFFFFFFF) {
    Command->ContextRecords = static_cast<UINT32>(Number);
  } else if (WordIs(Begin, Equals, "attributes") && Number <= 0xFFFFFFFF) {
    Command->ContextAttributes = static_cast<UINT32>(Number);
  } else if (WordIs(Begin, Equals, "setup") && Number <= 0xFF) {
    Command->SetupByte = static_cast<UINT8>(Number);
  } else if (WordIs(Begin, Equals, "probe") && Number <= 1) {
    Command->Probe = Number == 1;
  } else if (WordIs(Begin, Equals, "bytes")) {
    Command->BaselineBytes = Number;
  } else if (WordIs(Begin, Equals, "at")) {
    Command->BaselineOffset = Number;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ParseHarnessCommand(const CHAR8 *Text, HarnessCommand *Command) {
  *Command = HarnessCommand{};
  while (*Text != '\0') {
    while (IsSpace(*Text)) {
      ++Text;
    }
    const CHAR8 *Begin = Text;
    while (*Text != '\0' && !IsSpace(*Text)) {
      ++Text;
    }
    if (Begin != Text && !ApplyWord(Begin, Text, Command)) {
      return false;
    }
  }
  // Text that is empty or holds only settings names no action and is refused.
  return Command->Action != HarnessAction::Unknown;
}
