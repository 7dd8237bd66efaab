// Module-wide access to the firmware and the driver's pool helpers.
#pragma once

#include "uefi/base_types.h"
#include "uefi/system_table.h"

// Set once by the image entry before anything else runs.
extern EFI_SYSTEM_TABLE *SystemTable;
extern EFI_BOOT_SERVICES *BootServices;
extern EFI_RUNTIME_SERVICES *RuntimeServices;

// Keeps Table and its service tables in the module-wide pointers.
VOID KeepFirmwareTables(EFI_SYSTEM_TABLE *Table);

// Pool memory of EfiBootServicesData, or NULL on any failure.
VOID *AllocateBuffer(UINTN Size);
VOID *AllocateZeroedBuffer(UINTN Size);

// 0 when the Length bytes at A and B are equal.
INTN CompareMemory(const VOID *A, const VOID *B, UINTN Length);
VOID ZeroMemory(VOID *Buffer, UINTN Length);
VOID CopyMemory(VOID *Destination, const VOID *Source, UINTN Length);

inline bool GuidsEqual(const EFI_GUID *A, const EFI_GUID *B) {
  return A == B || CompareMemory(A, B, sizeof(EFI_GUID)) == 0;
}
