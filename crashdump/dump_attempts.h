// The bound on dump attempts: each attempt is counted before it begins, so
// one that never ends (a reset, a hang, a power loss) still counts, and after
// OfflineDumpMaxAttempts the platform boots with the context kept.
#pragma once

#include "uefi/base_types.h"

// Attempts already begun for the waiting context (0 when none is recorded,
// or when the record is for a context of other bytes).
UINT32 ReadDumpAttempts();
// Records Count attempts for the waiting context; the status of the write.
EFI_STATUS RecordDumpAttempts(UINT32 Count);
// Deletes the record (its context having gone).
VOID ForgetDumpAttempts();
