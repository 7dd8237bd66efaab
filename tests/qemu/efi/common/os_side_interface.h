// What the operating system knows of the driver, as the harness and the
// probe play it: written out from the published values, never taken from the
// driver's headers, so that a typo on either side leaves the record unfound
// or the variables unseen instead of agreeing with itself.
#pragma once

#include "uefi/base_types.h"
#include "uefi/guid.h"

// {77FA9ABD-0359-4D32-BD60-28F4E78F784B}
constexpr EFI_GUID OfflineDumpVendorGuid = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
inline constexpr CHAR16 OfflineCpuContextName[] = u"OfflineCpuContext";
inline constexpr CHAR16 OfflineMemoryDumpUseCapabilityName[] = u"OfflineMemoryDumpUseCapability";
inline constexpr CHAR16 OfflineMemoryDumpOsDataName[] = u"OfflineMemoryDumpOsData";

// {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}: the platform's "Setup", whose byte
// 2256 the driver reads with a 5068-byte buffer.
constexpr EFI_GUID SetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr CHAR16 SetupVariableName[] = u"Setup";
constexpr UINTN SetupVariableReadSize = 5068;
constexpr UINTN SetupDumpCapableOffset = 2256;

// {3804CF02-8538-11E2-8847-8DF16088709B}: the configuration-table record.
constexpr EFI_GUID OfflineDumpConfigTableGuid = {
    0x3804CF02, 0x8538, 0x11E2, {0x88, 0x47, 0x8D, 0xF1, 0x60, 0x88, 0x70, 0x9B}};

struct OfflineDumpConfigTable {
  UINT32 Version;
  UINT32 CrashContextPresent;
  UINT32 DumpCapable;
  UINT32 AlignmentGap;
  UINT64 Reserved1;
  UINT32 DumpAttempts;
};
static_assert(offsetof(OfflineDumpConfigTable, DumpCapable) == 8);
static_assert(offsetof(OfflineDumpConfigTable, Reserved1) == 16);
static_assert(offsetof(OfflineDumpConfigTable, DumpAttempts) == 24);
