// Brings up every device the firmware knows of, with its drivers.
#pragma once

#include "uefi/base_types.h"

// ConnectController, recursively, on every handle. Fast-boot platforms
// connect only the boot device before ready-to-boot, so another disk may
// have no Block I/O yet.
VOID ConnectAllControllers();
