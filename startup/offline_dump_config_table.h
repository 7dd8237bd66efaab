// The record published in the configuration table on every boot, telling the
// operating system whether offline dumps are enabled and a crash is waiting.
#pragma once

#include "uefi/base_types.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID OfflineDumpConfigTableGuid = {
    0x3804CF02, 0x8538, 0x11E2, {0x88, 0x47, 0x8D, 0xF1, 0x60, 0x88, 0x70, 0x9B}};

constexpr UINT32 OfflineDumpConfigTableVersion = 1;

struct OfflineDumpConfigTable {
  UINT32 Version;
  UINT32 CrashContextPresent;
  UINT32 DumpCapable;
  UINT32 AlignmentGap;  // Never written: the operating system gives it no meaning.
  UINT64 Reserved1;
  // Dump attempts for the waiting context that began in earlier boots and
  // did not finish; at OfflineDumpMaxAttempts this boot makes none and keeps
  // the context. 0 with no context, and from drivers that do not count.
  UINT32 DumpAttempts;
};
static_assert(offsetof(OfflineDumpConfigTable, CrashContextPresent) == 4);
static_assert(offsetof(OfflineDumpConfigTable, DumpCapable) == 8);
static_assert(offsetof(OfflineDumpConfigTable, Reserved1) == 16);
static_assert(offsetof(OfflineDumpConfigTable, DumpAttempts) == 24);
constexpr UINTN OfflineDumpConfigTableFieldsEnd =
    offsetof(OfflineDumpConfigTable, DumpAttempts) + 4;
static_assert(OfflineDumpConfigTableFieldsEnd == 28);

// Reads the setup option, probes for a crash context, arms the dump when one
// is waiting, and installs the record.
EFI_STATUS OfflineDumpInitialize();
