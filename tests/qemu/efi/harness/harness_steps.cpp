/*
 * Hands out one ';'-separated step per run and keeps the position in a non-volatile variable. The
 * position is stored before the step is returned, so a step that hangs or fails is not repeated. A
 * command of one step neither reads nor writes the variable.
 */
#include "tests/qemu/efi/harness/harness_steps.h"

#include "platform/firmware_services.h"
#include "tests/qemu/efi/common/debug_port.h"

namespace {

constexpr EFI_GUID HarnessVendorGuid = {
    0x3B0F5A52, 0x9C1D, 0x4E7A, {0x8F, 0x21, 0x6D, 0x4C, 0x0B, 0x9E, 0x73, 0xA5}};
constexpr CHAR16 HarnessStepName[] = u"OfflineDumpHarnessStep";
constexpr UINT32 NonVolatileAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct StepState {
  UINT32 CommandHash;
  UINT32 Next;
};

// FNV-1a: only tells one command from another.
UINT32 HashOf(const CHAR8 *Text) {
  UINT32 Hash = 2166136261u;
  for (; *Text != '\0'; ++Text) {
    // The product is meant to wrap at 32 bits.
    Hash = (Hash ^ static_cast<UINT8>(*Text)) * 16777619u;
  }
  return Hash;
}

// One more than the separators, so an empty step counts too: "a;b" and "a;" both give 2.
UINT32 CountSteps(const CHAR8 *Command) {
  UINT32 Steps = 1;
  for (; *Command != '\0'; ++Command) {
    Steps += *Command == ';' ? 1 : 0;
  }
  return Steps;
}

VOID CopyStep(const CHAR8 *Command, UINT32 Index, CHAR8 *Step, UINTN Capacity) {
  // Does not look for the end of the text, so Index must be below CountSteps. For "a;b" and 1 it
  // stops just after the ';'.
  for (; Index != 0; ++Command) {
    Index -= *Command == ';' ? 1 : 0;
  }
  while (*Command == ' ') {
    ++Command;
  }
  UINTN Length = 0;
  for (; *Command != '\0' && *Command != ';' && Length + 1 < Capacity; ++Command) {
    Step[Length++] = *Command;
  }
  Step[Length] = '\0';
}

}  // namespace

bool TakeNextStep(const CHAR8 *Command, CHAR8 *Step, UINTN Capacity) {
  const UINT32 Steps = CountSteps(Command);
  if (Steps == 1) {
    CopyStep(Command, 0, Step, Capacity);
    return true;
  }
  StepState State{};
  UINTN Size = sizeof(State);
  const EFI_STATUS Status =
      RuntimeServices->GetVariable(HarnessStepName, &HarnessVendorGuid, nullptr, &Size, &State);
  const UINT32 Hash = HashOf(Command);
  // A missing variable, another size or another command's hash all start again at step 0.
  if (EFI_ERROR(Status) || Size != sizeof(State) || State.CommandHash != Hash) {
    State = StepState{Hash, 0};
  }
  // Nothing is written here, so later runs of the same command also find no step left.
  if (State.Next >= Steps) {
    return false;
  }
  CopyStep(Command, State.Next, Step, Capacity);
  ++State.Next;
  // Before the step runs: every step ends its boot with a reset or a power-off.
  if (EFI_ERROR(RuntimeServices->SetVariable(HarnessStepName, &HarnessVendorGuid,
                                             NonVolatileAttributes, sizeof(State), &State))) {
    DebugText("harness: the step could not be recorded\n");
    // Step is already filled, but running it unrecorded would let it repeat on every boot.
    return false;
  }
  return true;
}
