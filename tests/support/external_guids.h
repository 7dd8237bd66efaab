// The GUIDs that the driver shares with the operating system and the
// firmware, written out here from their published values rather than taken
// from the driver's headers: a changed byte in the driver's copy then fails
// the tests instead of agreeing with itself.
#pragma once

#include "uefi/guid.h"

// {77FA9ABD-0359-4D32-BD60-28F4E78F784B}: the Offline variables' vendor.
inline constexpr EFI_GUID OsVendorGuid = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
// {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}: the platform's "Setup".
inline constexpr EFI_GUID PlatformSetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// {3804CF02-8538-11E2-8847-8DF16088709B}: the configuration-table record.
inline constexpr EFI_GUID ConfigRecordGuid = {
    0x3804CF02, 0x8538, 0x11E2, {0x88, 0x47, 0x8D, 0xF1, 0x60, 0x88, 0x70, 0x9B}};
// {7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B}: the ready-to-boot event group.
inline constexpr EFI_GUID ReadyToBootGroupGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
// {66C9B323-F7FC-48B6-BF96-6F32E335A428}: the dump partition's GPT type.
inline constexpr EFI_GUID DumpTypeGuid = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
