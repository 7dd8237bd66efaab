// Byte write to an x86 I/O port. The driver image executes `out`; the host
// build links a recorder in its place.
#pragma once

#include "uefi/base_types.h"

VOID IoWrite8(UINT16 Port, UINT8 Value);
