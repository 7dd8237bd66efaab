// The platform setup's offline-dump option.
#pragma once

#include "uefi/base_types.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID SetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr CHAR16 SetupVariableName[] = u"Setup";
constexpr UINTN SetupVariableReadSize = 5068;
constexpr UINTN SetupDumpCapableOffset = 2256;

// True only when Setup was read and its dump byte is exactly 1.
bool ReadSetupDumpCapable();
