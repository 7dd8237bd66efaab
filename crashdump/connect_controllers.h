// Brings up devices the firmware knows of, with their drivers.
#pragma once

#include "uefi/base_types.h"

// ConnectController, recursively, on every handle. Fast-boot platforms
// connect only the boot device before ready-to-boot, so another disk may
// have no Block I/O yet.
VOID ConnectAllControllers();

// True when the partition's handle has Block I/O and Disk I/O, connecting
// its controller recursively first when it lacks either. A fast, non-
// recursive connect can leave a partition's handle with Block I/O only.
bool ConnectPartition(EFI_HANDLE Partition);
