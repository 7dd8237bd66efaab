// Reads a named file of QEMU's firmware configuration device (-fw_cfg), the
// channel through which the host tells the harness what to do in each boot.
#pragma once

#include "uefi/base_types.h"

// Copies at most Capacity - 1 bytes of the file Name and NUL-terminates them.
// False when there is no such file.
bool ReadFwCfgFile(const CHAR8 *Name, CHAR8 *Buffer, UINTN Capacity);
