// Bytes that the EFI harness and probe put into the machine and the host
// checker expects to find in the dump. Compiles freestanding and hosted.
#pragma once

#include "uefi/base_types.h"
#include "uefi/guid.h"

namespace known_bytes {

// What the crashed "operating system" leaves in OfflineMemoryDumpOsData.
constexpr UINT64 OsData = 0x0F1E2D3C4B5A6978ULL;

// Bytes 4 to 7 of OfflineCpuContext, which the image must not carry.
constexpr UINT8 ContextUnusedByte = 0xEE;

// Byte Index of context record Record: differs between records and along one.
constexpr UINT8 ContextRecordByte(UINT32 Record, UINT32 Index) {
  return static_cast<UINT8>((Record * 0x9D) ^ (Index * 0x3B) ^ (Index >> 8) ^ 0x5A);
}

// Word Index of the probe's page at Address: tied to the address, so a page
// found at the wrong place in the image does not match.
constexpr UINT64 PageWord(UINT64 Address, UINT64 Index) {
  UINT64 Z = Address + (Index + 1) * 0x9E3779B97F4A7C15ULL;
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
  return Z ^ (Z >> 31);
}

constexpr UINT64 PageWords = 4096 / sizeof(UINT64);

// The unique GUID that the host gives the dump partition of its disks
// (5D1E3A90-6B1F-4C2E-9A7D-3F0E2B1C4D5E), by which the baseline finds it.
constexpr EFI_GUID DumpPartitionUniqueGuid = {
    0x5D1E3A90, 0x6B1F, 0x4C2E, {0x9A, 0x7D, 0x3F, 0x0E, 0x2B, 0x1C, 0x4D, 0x5E}};

}  // namespace known_bytes
