// Base types of the UEFI specification, sized for x86-64 in both builds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
// The PE target is LLP64 (long is 32 bits) and the host LP64: spell the
// 64-bit types so both builds see the same one.
using UINT64 = unsigned long long;
using INT64 = long long;
using UINTN = unsigned long long;
using INTN = long long;
using BOOLEAN = UINT8;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = VOID *;
using EFI_EVENT = VOID *;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;
using EFI_LBA = UINT64;

static_assert(sizeof(UINT64) == 8 && sizeof(UINTN) == 8, "x86-64 only");
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1);
static_assert(sizeof(VOID *) == 8);

constexpr UINTN EfiErrorBit = 1ULL << 63;

constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EfiErrorBit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorBit | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorBit | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorBit | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorBit | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorBit | 5;
constexpr EFI_STATUS EFI_NOT_READY = EfiErrorBit | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorBit | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorBit | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorBit | 9;
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErrorBit | 11;
constexpr EFI_STATUS EFI_NO_MEDIA = EfiErrorBit | 12;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErrorBit | 13;
constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorBit | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorBit | 15;
