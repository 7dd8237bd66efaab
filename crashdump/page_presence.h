// Which pages of memory the active page tables map: the dump reads only
// those, since reading any other faults and the dump would never end.
#pragma once

#include "platform/paging.h"
#include "uefi/base_types.h"

// The pages from Address on, at most MaxPages, that share the presence of
// the first one (*Present): all mapped, or all unmapped. Address is page
// aligned; MaxPages is not 0.
UINT64 PresenceRun(const PagingState &Paging, UINT64 Address, UINT64 MaxPages, bool *Present);
