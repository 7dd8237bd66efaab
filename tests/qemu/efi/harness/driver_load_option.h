// Installs an image of the ESP as a Driver#### load option, so the firmware's
// own boot manager loads it early in every later boot.
#pragma once

#include "uefi/base_types.h"
#include "uefi/device_path.h"

// Path is the file's path on the ESP, e.g. u"\\EFI\\offline_dump\\probe.efi".
// Number is the #### of the option (0 to 9).
EFI_STATUS SetDriverLoadOption(UINT16 Number, const HARDDRIVE_DEVICE_PATH *Esp,
                               const CHAR16 *Description, const CHAR16 *Path);
