// Finds the driver's record in the configuration table and reports it.
#pragma once

#include "tests/qemu/efi/common/os_side_interface.h"
#include "uefi/system_table.h"

const OfflineDumpConfigTable *FindOfflineDumpRecord(const EFI_SYSTEM_TABLE *Table);

// One debug-port line: "<Who>: record Version=.. CrashContextPresent=.. DumpCapable=.."
// or "<Who>: record missing".
VOID ReportOfflineDumpRecord(const CHAR8 *Who, const EFI_SYSTEM_TABLE *Table);
