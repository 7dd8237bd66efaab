/*
 * Keeps the firmware table pointers and supplies pool allocation and byte-wise memory loops.
 * KeepFirmwareTables must run first, because AllocateBuffer calls through BootServices, which is
 * null until then. A returned buffer belongs to the caller, who frees it with FreePool.
 */
#include "platform/firmware_services.h"

EFI_SYSTEM_TABLE *SystemTable = nullptr;
EFI_BOOT_SERVICES *BootServices = nullptr;
EFI_RUNTIME_SERVICES *RuntimeServices = nullptr;

VOID KeepFirmwareTables(EFI_SYSTEM_TABLE *Table) {
  SystemTable = Table;
  BootServices = Table->BootServices;
  RuntimeServices = Table->RuntimeServices;
}

VOID *AllocateBuffer(UINTN Size) {
  VOID *Buffer = nullptr;
  EFI_STATUS Status = BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateZeroedBuffer(UINTN Size) {
  VOID *Buffer = AllocateBuffer(Size);
  if (Buffer != nullptr && Size != 0) {
    ZeroMemory(Buffer, Size);
  }
  return Buffer;
}

INTN CompareMemory(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *Left = static_cast<const UINT8 *>(A);
  const UINT8 *Right = static_cast<const UINT8 *>(B);
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Left[Index] != Right[Index]) {
      // The first differing byte decides, compared as unsigned: 0x01 against 0xFF gives 1 - 255 =
      // -254.
      return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
    }
  }
  return 0;
}

VOID ZeroMemory(VOID *Buffer, UINTN Length) {
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; ++Index) {
    Bytes[Index] = 0;
  }
}

// Copies from the lowest byte up, so a Destination that starts inside Source overwrites bytes
// before they are read.
VOID CopyMemory(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = From[Index];
  }
}
