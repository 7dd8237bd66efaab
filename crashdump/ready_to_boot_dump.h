// The one-shot ready-to-boot notification that dumps a crashed system.
#pragma once

#include "uefi/base_types.h"

constexpr UINT16 ResetControlPort = 0xCF9;
constexpr UINT8 ResetControlFullReset = 0x06;

// Registers OnReadyToBoot in the ready-to-boot event group (UEFI 2.0 and later).
EFI_STATUS ArmReadyToBootDump(EFI_EVENT *Event);

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context);
