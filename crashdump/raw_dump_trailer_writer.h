// The trailer after the image (format/raw_dump_trailer.h): the dump boot's
// memory map as the snapshot holds it. Best effort: a trailer that does not
// fit the partition, cannot be allocated or fails to write is left out, and
// the dump goes on as if there were none.
#pragma once

#include "crashdump/raw_dump_memory_map.h"
#include "crashdump/raw_dump_partition.h"
#include "uefi/base_types.h"

// Overwrites the start of whatever trailer an older image of the same size
// left at DumpSize with Zeroes (RawDumpTrailerFixedSize bytes), so that a
// failed write of this dump's trailer cannot leave that one standing. Run
// before anything else of the new image reaches the partition.
VOID EraseRawDumpTrailer(const RawDumpPartition &Partition, UINT64 DumpSize, const UINT8 *Zeroes);

// Writes the trailer of the image of DumpSize bytes whose header and section
// records have the CRC-32 ImageCrc32.
VOID WriteRawDumpTrailer(const RawDumpPartition &Partition, const MemoryMapSnapshot &Snapshot,
                         UINT64 DumpSize, UINT32 ImageCrc32);
