// Finds the partition that receives the dump: a GPT partition of the dump
// type, located through the disks' own GPTs and the firmware's partition
// handles' device paths.
#pragma once

#include "uefi/base_types.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID DumpPartitionTypeGuid = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};

// Bit 0 of the operating system's capability byte permits the dump.
constexpr UINT8 DumpCapabilityEnabled = 0x01;

// EFI_SUCCESS with *PartitionHandle set; EFI_UNSUPPORTED when bit 0 of
// UseCapability is clear; EFI_NOT_FOUND; EFI_OUT_OF_RESOURCES.
EFI_STATUS FindDumpPartition(UINT8 UseCapability, EFI_HANDLE *PartitionHandle);
