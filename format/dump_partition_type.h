// The GPT partition type of the partition that receives the dump.
#pragma once

#include "uefi/guid.h"

inline constexpr EFI_GUID DumpPartitionTypeGuid = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
