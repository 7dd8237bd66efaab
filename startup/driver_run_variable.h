// The sign of this boot's start-up that a running operating system can read
// without reaching the configuration table (Linux keeps only the tables it
// knows): a volatile copy of the record's fields, under the record's GUID,
// gone at the next reset.
#pragma once

#include "startup/offline_dump_config_table.h"
#include "uefi/runtime_services.h"

inline constexpr CHAR16 DriverRunVariableName[] = u"OfflineDumpConfigTable";
inline constexpr char DriverRunVariableAsciiName[] = "OfflineDumpConfigTable";
// Volatile: no boot but the one that ran the driver finds it.
constexpr UINT32 DriverRunVariableAttributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The record's fields, its alignment gap as 0.
constexpr UINTN DriverRunVariableSize = OfflineDumpConfigTableFieldsEnd;

// Sets the variable from the record's fields; a failure is not examined, as
// the record itself is published either way.
void PublishDriverRun(const OfflineDumpConfigTable &Record);
