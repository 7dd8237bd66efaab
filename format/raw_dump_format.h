// The raw dump image as it lies on the dump partition from byte 0:
//   RawDumpHeader, SectionCount RawDumpSection records, then each section's
//   data in record order, with no gaps and no alignment.
// The one definition of the layout: the driver's writer and the host reader
// both include it, so it must compile freestanding and hosted.
#pragma once

#include "uefi/base_types.h"

inline constexpr UINT8 RawDumpSignature[8] = {'R', 'a', 'w', '_', 'D', 'm', 'p', '!'};
constexpr UINT32 RawDumpVersion = 0x1000;
constexpr UINT32 RawDumpHeaderFlags = 1;
constexpr UINT32 RawDumpMode = 1;

constexpr UINT32 RawDumpSectionFlags = 1;
constexpr UINT32 RawDumpSectionVersion = 0x1000;
constexpr UINT32 RawDumpSectionTypeMemoryRange = 1;
constexpr UINT32 RawDumpSectionTypeProcessorContext = 2;
constexpr UINT32 RawDumpSectionNameSize = 20;
inline constexpr CHAR8 RawDumpMemoryRangeName[] = "DDR";
inline constexpr CHAR8 RawDumpProcessorContextName[] = "CPU";
constexpr UINT16 RawDumpArchitectureAmd64 = 9;

constexpr UINT64 RawDumpPageSize = 4096;
// Largest number of pages written in one call, so no write reaches 4 GiB.
constexpr UINT64 RawDumpMaxChunkPages = 0xFFFFF;

// "OfflineCpuContext": a u32 record count at byte 0, records from byte 8.
constexpr UINT32 RawDumpContextRecordSize = 1232;
constexpr UINT32 RawDumpContextRecordsOffset = 8;

#pragma pack(push, 1)

struct RawDumpHeader {
  UINT8 Signature[8];
  UINT32 Version;
  UINT32 Flags;
  UINT64 OsData;
  UINT64 Reserved1;
  UINT32 Mode;
  UINT64 DumpSize;
  UINT64 Reserved2;
  UINT32 SectionCount;
};

struct RawDumpMemoryRangeFields {
  UINT64 Base;
  UINT8 Reserved[8];
};

struct RawDumpProcessorContextFields {
  UINT16 ArchitectureCode;
  UINT32 ContextCount;
  UINT8 Reserved[10];
};

struct RawDumpSection {
  UINT32 Flags;
  UINT32 Version;
  UINT32 Type;
  UINT64 Offset;
  UINT64 Size;
  union {
    RawDumpMemoryRangeFields MemoryRange;
    RawDumpProcessorContextFields ProcessorContext;
  };
  CHAR8 Name[RawDumpSectionNameSize];
};

#pragma pack(pop)

static_assert(sizeof(RawDumpHeader) == 56);
static_assert(offsetof(RawDumpHeader, Version) == 8);
static_assert(offsetof(RawDumpHeader, Flags) == 12);
static_assert(offsetof(RawDumpHeader, OsData) == 16);
static_assert(offsetof(RawDumpHeader, Reserved1) == 24);
static_assert(offsetof(RawDumpHeader, Mode) == 32);
static_assert(offsetof(RawDumpHeader, DumpSize) == 36);
static_assert(offsetof(RawDumpHeader, Reserved2) == 44);
static_assert(offsetof(RawDumpHeader, SectionCount) == 52);

static_assert(sizeof(RawDumpMemoryRangeFields) == 16);
static_assert(sizeof(RawDumpProcessorContextFields) == 16);
static_assert(offsetof(RawDumpProcessorContextFields, ContextCount) == 2);

static_assert(sizeof(RawDumpSection) == 64);
static_assert(offsetof(RawDumpSection, Version) == 4);
static_assert(offsetof(RawDumpSection, Type) == 8);
static_assert(offsetof(RawDumpSection, Offset) == 12);
static_assert(offsetof(RawDumpSection, Size) == 20);
static_assert(offsetof(RawDumpSection, MemoryRange) == 28);
static_assert(offsetof(RawDumpSection, MemoryRange.Base) == 28);
static_assert(offsetof(RawDumpSection, ProcessorContext.ArchitectureCode) == 28);
static_assert(offsetof(RawDumpSection, ProcessorContext.ContextCount) == 30);
static_assert(offsetof(RawDumpSection, Name) == 44);

constexpr UINT64 RawDumpHeaderSize = sizeof(RawDumpHeader);
constexpr UINT64 RawDumpSectionSize = sizeof(RawDumpSection);

// Where the first section's data begins for a given record count.
constexpr UINT64 RawDumpFirstDataOffset(UINT32 SectionCount) {
  return RawDumpHeaderSize + RawDumpSectionSize * SectionCount;
}
