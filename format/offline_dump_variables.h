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

// The driver's own variable, same vendor GUID, non-volatile with boot-service
// and runtime access: how many dump attempts for the waiting context began
// and did not finish (a reset, a hang, a power loss). Written before each
// attempt, deleted with the context. It counts for the context whose bytes
// have ContextCrc32 (the CRC-32 of format/raw_dump_trailer.h); a context with
// other bytes is a new crash, with no attempt yet.
inline constexpr CHAR16 OfflineDumpAttemptsName[] = u"OfflineDumpAttempts";
inline constexpr char OfflineDumpAttemptsAsciiName[] = "OfflineDumpAttempts";

struct OfflineDumpAttempts {
  UINT32 Count;
  UINT32 ContextCrc32;
};
static_assert(sizeof(OfflineDumpAttempts) == 8);

// Attempts made before the driver gives up: the context is then kept for the
// operating system and no dump is tried again.
constexpr UINT32 OfflineDumpMaxAttempts = 3;
