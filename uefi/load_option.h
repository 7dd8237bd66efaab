// Boot manager load options (Boot####, Driver####) and their variables.
#pragma once

#include "uefi/base_types.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;

// EFI_LOAD_OPTION is variable-length: this fixed head is followed by a
// NUL-terminated UTF-16 description, FilePathListLength bytes of device
// path and optional data, all byte-packed.
#pragma pack(push, 1)
struct EFI_LOAD_OPTION_HEAD {
  UINT32 Attributes;
  UINT16 FilePathListLength;
};
#pragma pack(pop)
static_assert(sizeof(EFI_LOAD_OPTION_HEAD) == 6);
