// The driver image's entry point, named by the linker's /entry.
#pragma once

#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI OfflineDumpEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table);
