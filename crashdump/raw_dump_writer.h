// Writes the raw dump image (format/raw_dump_format.h) of the firmware
// memory map's ranges and the crash's processor context to a partition, and
// after it, where it fits, the trailer of the map (format/raw_dump_trailer.h).
#pragma once

#include "uefi/base_types.h"

// The status of the final header write, or of the flush after it when the
// device says that failed, or the first failure on the way (EFI_DEVICE_ERROR
// for a protocol whose interface is NULL).
EFI_STATUS WriteRawDump(EFI_HANDLE PartitionHandle);
