// \EFI\BOOT\BOOTX64.EFI of the test disk: reads its orders from the firmware
// configuration device and carries out this boot's step of them.
#include "platform/firmware_services.h"
#include "tests/qemu/efi/common/debug_port.h"
#include "tests/qemu/efi/common/fw_cfg.h"
#include "tests/qemu/efi/harness/harness_actions.h"
#include "tests/qemu/efi/harness/harness_steps.h"

namespace {
constexpr UINTN CommandCapacity = 512;
}

extern "C" EFI_STATUS EFIAPI HarnessEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  // Comes first because the code below reaches the firmware through RuntimeServices.
  KeepFirmwareTables(Table);

  CHAR8 Whole[CommandCapacity];
  if (!ReadFwCfgFile("opt/offline_dump/command", Whole, sizeof(Whole))) {
    DebugText("harness: no command\n");
    return EFI_NOT_FOUND;
  }
  CHAR8 Text[CommandCapacity];
  // With several steps, this one is recorded as taken before it is parsed, so a step that is not
  // understood is not tried again on the next run.
  if (!TakeNextStep(Whole, Text, sizeof(Text))) {
    DebugText("harness: boot option runs: no step left, powering off\n");
    RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    // ResetSystem does not return when it works; this status is for the case that it does.
    return EFI_NOT_FOUND;
  }
  DebugText("harness: boot option runs: ");
  DebugText(Text);
  DebugText("\n");

  HarnessCommand Command;
  if (!ParseHarnessCommand(Text, &Command)) {
    DebugText("harness: command not understood\n");
    return EFI_INVALID_PARAMETER;
  }
  switch (Command.Action) {
    case HarnessAction::Setup:
      RunSetup(ImageHandle, Command);
      break;
    case HarnessAction::Report:
      RunReport();
      break;
    case HarnessAction::Baseline:
      RunBaseline(Command);
      break;
    // ParseHarnessCommand has already refused Unknown, so this case only completes the switch.
    case HarnessAction::Unknown:
      break;
  }
  // An action that succeeds never comes back, so any return counts as a failure.
  DebugText("harness: action failed\n");
  return EFI_LOAD_ERROR;
}
