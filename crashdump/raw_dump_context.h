// The crash's processor context, as the dump takes it from "OfflineCpuContext".
#pragma once

#include "uefi/base_types.h"

// A pool buffer holding the whole variable, which then belongs to the caller,
// or NULL when there is no usable context: no variable, no memory, a failed
// read, or fewer bytes than the count field needs. *RecordCount is the
// variable's count cut to the whole records the variable holds, so the dump
// never reads past its bytes.
VOID *ReadCrashContext(UINT32 *RecordCount);
