// The processor's active page tables, which the firmware set up: memory the
// map lists may still be unmapped there (a NULL-page trap, stack and heap
// guard pages), and reading it faults.
#pragma once

#include "uefi/base_types.h"

struct PagingState {
  bool Enabled;             // paging on; when off, every address reads
  UINT32 Levels;            // 4, or 5 with 57-bit linear addresses
  UINT64 Root;              // the top table's address
  UINT64 TableAddressMask;  // the bits of an entry that hold the next table's address
};

// The driver image reads the control registers; the host build asks the fake.
PagingState ReadPagingState();
