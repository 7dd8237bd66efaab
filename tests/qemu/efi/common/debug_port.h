// Text to QEMU's debug console (port 0x402), which works from a driver's
// entry onwards, before any console is connected.
#pragma once

#include "uefi/base_types.h"

VOID DebugText(const CHAR8 *Text);
VOID DebugHex(UINT64 Value);
VOID DebugDecimal(UINT64 Value);
