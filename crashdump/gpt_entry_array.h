// Where a disk's GPT partition entry array lies, as its header at LBA 1 says.
#pragma once

#include "uefi/base_types.h"

// The largest entry array searched. The entries lie between the header at
// LBA 1 and the first usable block, and partitioning tools start the first
// partition at 1 MiB: no array that leaves room for that is larger. UEFI asks
// for at least 16 KiB and real tables hold exactly that (128 entries of 128
// bytes), so 1 MiB keeps 64 times their size. A header on any disk (a stick,
// a disk from another machine) could otherwise ask for 4 GiB, and its failed
// allocation would end the search for every disk.
constexpr UINT32 GptEntryArrayMaxBytes = 0x100000;

struct GptEntryArray {
  UINT64 Offset;  // bytes from the start of the disk
  UINT32 Count;
  UINT32 EntrySize;  // the stride between entries
  UINT32 ByteCount;  // Count × EntrySize
};

// From the BlockSize bytes of LBA 1, BlockSize being at least
// EfiPartitionTableHeaderFieldsSize (the caller checks before reading). False when they are no GPT
// header, or when its entries could not be walked within Count × EntrySize bytes (an entry smaller
// than both GUIDs), or there are none, or they take more than GptEntryArrayMaxBytes.
bool LocateGptEntryArray(const UINT8 *HeaderBlock, UINT32 BlockSize, GptEntryArray *Array);
