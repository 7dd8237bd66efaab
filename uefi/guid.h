// EFI_GUID in the UEFI byte order: Data1..3 little-endian, Data4 as bytes.
#pragma once

#include "uefi/base_types.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data4) == 8);
