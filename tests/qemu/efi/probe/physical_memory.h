// Copies into physical memory by address. Page 0 is a valid target here,
// so the copy is done in assembly where no null-pointer rule applies.
#pragma once

#include "uefi/base_types.h"

inline VOID CopyToPhysical(EFI_PHYSICAL_ADDRESS Address, const VOID *Source, UINTN Count) {
  UINTN Destination = Address;
  __asm__ __volatile__("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Count) : : "memory");
}
