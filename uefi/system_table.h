// EFI_SYSTEM_TABLE and the configuration table entry.
#pragma once

#include "uefi/base_types.h"
#include "uefi/boot_services.h"
#include "uefi/guid.h"
#include "uefi/runtime_services.h"
#include "uefi/simple_text_output.h"
#include "uefi/table_header.h"

// Lays out in memory the table that UEFI firmware hands to an image's entry point, from which the
// image reaches the console, boot services and runtime services. The firmware fills it in, so
// field order and widths are a binary contract. The static_asserts stop the build if a checked
// size or offset shifts.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;  // "IBI SYST"
// Major version sits in the upper 16 bits, minor in the lower, giving 0x20000.
constexpr UINT32 EFI_2_00_SYSTEM_TABLE_REVISION = (2 << 16) | 0;

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four padding bytes follow, since the next handle needs 8-byte alignment: 32 + 4 rounds up to
  // 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Unusable once ExitBootServices succeeds, unlike RuntimeServices.
  EFI_BOOT_SERVICES *BootServices;
  // Element count of the ConfigurationTable array; bound any search by VendorGuid with it.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle,
                                                   EFI_SYSTEM_TABLE *SystemTable);
