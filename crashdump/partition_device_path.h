// Recognises the firmware's handle for a GPT partition by its device path.
#pragma once

#include "uefi/base_types.h"
#include "uefi/device_path.h"
#include "uefi/guid.h"

// Firmware hands a device path without its size. A path whose end node is
// missing would lead the walk through whatever memory follows, so the walk
// reads nothing this far or further from the path's start. Block I/O paths
// (a controller chain, a disk, a partition node) are tens of bytes, and even
// a load option's whole path list is limited to a 16-bit length, so no path
// that can name a partition comes near it.
constexpr UINTN DevicePathWalkLimit = 0x10000;

// The bytes of a disk's path before its end node, or false when the path has
// no well-formed end node within the walk limit.
bool DevicePathLengthBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN *Length);

// True when DevicePath begins with the DiskPathLength bytes of DiskPath, node
// for node, and a hard-drive node after them and before the path's end node
// carries a GUID signature equal to UniquePartitionGuid.
bool DevicePathNamesPartition(const EFI_DEVICE_PATH_PROTOCOL *DiskPath, UINTN DiskPathLength,
                              const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                              const EFI_GUID *UniquePartitionGuid);
