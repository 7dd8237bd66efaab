// The writer's snapshot of the firmware memory map, and which of its
// descriptors the dump covers.
#pragma once

#include "uefi/base_types.h"
#include "uefi/memory.h"

struct MemoryMapSnapshot {
  UINT8 *Descriptors;  // a pool buffer
  UINTN MapSize;       // as the second read reported it
  UINTN DescriptorSize;

  // Copies out the next dumped descriptor at or after *Index and moves *Index
  // past it; false when there is none. Copied, since the stride need not keep
  // descriptors aligned.
  bool NextDumped(UINTN *Index, EFI_MEMORY_DESCRIPTOR *Descriptor) const;
  // Every descriptor of the snapshot, dumped or not.
  UINTN DescriptorCount() const { return MapSize / DescriptorSize; }
};

// Reserved memory and memory-mapped I/O hold nothing of the crashed system's;
// unaccepted memory and memory that may be read-protected fault when read,
// and the dump would never complete. Every other descriptor is dumped.
bool IsDumpedDescriptor(const EFI_MEMORY_DESCRIPTOR &Descriptor);

// Reads the map for its size, then into a new zeroed pool buffer, which then
// belongs to the caller. EFI_DEVICE_ERROR when the map cannot be read,
// EFI_OUT_OF_RESOURCES when the buffer cannot be had.
EFI_STATUS ReadMemoryMapSnapshot(MemoryMapSnapshot *Snapshot);
