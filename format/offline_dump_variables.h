// The variables that a crashed operating system leaves for the driver, under
// one vendor GUID: the driver spells their names as CHAR16, the operating
// system's tools as ASCII.
#pragma once

#include "uefi/guid.h"

inline constexpr EFI_GUID OfflineDumpVendorGuid = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

inline constexpr CHAR16 OfflineCpuContextName[] = u"OfflineCpuContext";
inline constexpr CHAR16 OfflineMemoryDumpUseCapabilityName[] = u"OfflineMemoryDumpUseCapability";
inline constexpr CHAR16 OfflineMemoryDumpOsDataName[] = u"OfflineMemoryDumpOsData";

inline constexpr char OfflineCpuContextAsciiName[] = "OfflineCpuContext";
inline constexpr char OfflineMemoryDumpUseCapabilityAsciiName[] = "OfflineMemoryDumpUseCapability";
inline constexpr char OfflineMemoryDumpOsDataAsciiName[] = "OfflineMemoryDumpOsData";

// Bit 0 of the one-byte capability variable permits the dump.
constexpr UINT8 OfflineDumpCapabilityEnabled = 0x01;
