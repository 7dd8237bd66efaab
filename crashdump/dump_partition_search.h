// Finds the partition that receives the dump: a GPT partition of the dump
// type, located through the disks' own GPTs and the firmware's partition
// handles' device paths.
#pragma once

#include "format/dump_partition_type.h"
#include "uefi/base_types.h"

// EFI_SUCCESS with *PartitionHandle set; EFI_UNSUPPORTED when bit 0 of
// UseCapability is clear; EFI_NOT_FOUND; EFI_OUT_OF_RESOURCES.
EFI_STATUS FindDumpPartition(UINT8 UseCapability, EFI_HANDLE *PartitionHandle);
