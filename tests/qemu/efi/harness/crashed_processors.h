// The crashed operating system's state that the next boot's dump must hold:
// known words in pages of its own, and "OfflineCpuContext" with one record
// per processor, captured from the processor itself.
#pragma once

#include "uefi/base_types.h"

// Leaves the pages and the variable, and reports on the debug port where the
// pages lie and what each processor's record holds, for the host to compare.
EFI_STATUS LeaveCrashedProcessors();
