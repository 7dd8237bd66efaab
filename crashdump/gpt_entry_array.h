// Where a disk's GPT partition entry array lies, as its header at LBA 1 says.
#pragma once

#include "uefi/base_types.h"

struct GptEntryArray {
  UINT64 Offset;  // bytes from the start of the disk
  UINT32 Count;
  UINT32 EntrySize;  // the stride between entries
  UINT32 ByteCount;  // Count × EntrySize
};

// From the BlockSize bytes of LBA 1, BlockSize being at least
// EfiPartitionTableHeaderFieldsSize (the caller checks before reading). False when they are no GPT
// header, or when its entries could not be walked within Count × EntrySize bytes (an entry smaller
// than both GUIDs, a product beyond 32 bits), or there are none.
bool LocateGptEntryArray(const UINT8 *HeaderBlock, UINT32 BlockSize, GptEntryArray *Array);
