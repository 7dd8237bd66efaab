// A snapshot of the firmware memory map, for the harness and the probe.
#pragma once

#include "uefi/base_types.h"

// The map in a pool buffer that the caller frees (PoolBuffer), or NULL.
VOID *CopyMemoryMap(UINTN *MapSize, UINTN *DescriptorSize);
