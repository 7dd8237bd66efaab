// What the harness (\EFI\BOOT\BOOTX64.EFI) does in one boot. Each action
// ends the boot itself; returning means it could not.
#pragma once

#include "tests/qemu/efi/harness/harness_command.h"
#include "uefi/base_types.h"

// Leaves what a crashed operating system would, plus the platform's Setup
// variable, installs the drivers as Driver#### options, and resets.
VOID RunSetup(EFI_HANDLE ImageHandle, const HarnessCommand &Command);

// Reports the driver's record and whether the crash context is still there,
// then powers off.
VOID RunReport();

// Writes BaselineBytes of memory to the dump partition in large aligned
// writes, framed by a console line and a reset like the driver's dump.
VOID RunBaseline(const HarnessCommand &Command);
