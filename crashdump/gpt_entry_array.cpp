#include "crashdump/gpt_entry_array.h"

#include "platform/firmware_services.h"
#include "uefi/gpt.h"

static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, SizeOfPartitionEntry) + sizeof(UINT32) <=
              EfiPartitionTableHeaderFieldsSize);

bool LocateGptEntryArray(const UINT8 *HeaderBlock, UINT32 BlockSize, GptEntryArray *Array) {
  EFI_PARTITION_TABLE_HEADER Header;
  CopyMemory(&Header, HeaderBlock, EfiPartitionTableHeaderFieldsSize);
  if (CompareMemory(Header.Signature, EFI_PTAB_HEADER_SIGNATURE, sizeof(Header.Signature)) != 0) {
    return false;
  }
  // Each entry is read as its two GUIDs; a shorter stride would read past the array.
  if (Header.SizeOfPartitionEntry < EfiPartitionEntryMinimumSize) {
    return false;
  }
  // Nothing to find; and a zero-byte pool request is refused by some firmware,
  // which would end the whole search as if memory had run out.
  if (Header.NumberOfPartitionEntries == 0) {
    return false;
  }
  // In 64 bits, so that no product wraps below the bound.
  const UINT64 ByteCount =
      static_cast<UINT64>(Header.NumberOfPartitionEntries) * Header.SizeOfPartitionEntry;
  if (ByteCount > GptEntryArrayMaxBytes) {
    return false;
  }
  Array->Offset = static_cast<UINT64>(BlockSize) * Header.PartitionEntryLBA;
  Array->Count = Header.NumberOfPartitionEntries;
  Array->EntrySize = Header.SizeOfPartitionEntry;
  Array->ByteCount = static_cast<UINT32>(ByteCount);
  return true;
}
