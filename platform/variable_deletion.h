// Deletes a UEFI variable whatever attributes it was created with.
#pragma once

#include "uefi/base_types.h"
#include "uefi/guid.h"

// EFI_SUCCESS when the variable is gone (or was never there); else the
// status of the last deletion tried.
EFI_STATUS DeleteVariable(const CHAR16 *Name, const EFI_GUID *Guid);
