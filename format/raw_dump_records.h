// The header and section records as every writer of an image fills them:
// the driver, and the images that tests, benchmarks and fuzzers build.
// Fields not named here stay zero.
#pragma once

#include "format/raw_dump_format.h"

namespace raw_dump_records_detail {
// Size comes from the literal's type and counts its terminating NUL: "DDR" copies 4 bytes. The
// other 16 keep whatever the caller put there, so the record must be zeroed first.
template <UINTN Size>
inline VOID CopyName(CHAR8 (&Name)[RawDumpSectionNameSize], const CHAR8 (&From)[Size]) {
  static_assert(Size <= RawDumpSectionNameSize);
  for (UINTN Index = 0; Index < Size; ++Index) {
    Name[Index] = From[Index];
  }
}
}  // namespace raw_dump_records_detail

// DataOffset counts from the image's byte 0, not from the end of the records: with two sections
// the first one's is 56 + 64 × 2 = 184.
inline RawDumpSection MakeMemoryRangeRecord(UINT64 DataOffset, UINT64 Base, UINT64 Size) {
  RawDumpSection Record = {};
  Record.Flags = RawDumpSectionFlags;
  Record.Version = RawDumpSectionVersion;
  Record.Type = RawDumpSectionTypeMemoryRange;
  Record.Offset = DataOffset;
  Record.Size = Size;
  Record.MemoryRange.Base = Base;
  raw_dump_records_detail::CopyName(Record.Name, RawDumpMemoryRangeName);
  return Record;
}

inline RawDumpSection MakeProcessorContextRecord(UINT64 DataOffset, UINT32 ContextCount) {
  RawDumpSection Record = {};
  Record.Flags = RawDumpSectionFlags;
  Record.Version = RawDumpSectionVersion;
  Record.Type = RawDumpSectionTypeProcessorContext;
  Record.Offset = DataOffset;
  // Counts the records alone, without the 8 bytes before them in the variable: 8 contexts give
  // 9856. Widening first keeps the product from wrapping at 32 bits.
  Record.Size = static_cast<UINT64>(ContextCount) * RawDumpContextRecordSize;
  Record.ProcessorContext.ArchitectureCode = RawDumpArchitectureAmd64;
  Record.ProcessorContext.ContextCount = ContextCount;
  raw_dump_records_detail::CopyName(Record.Name, RawDumpProcessorContextName);
  return Record;
}

// DumpSize covers header, records and data: one 4096-byte range makes 56 + 64 + 4096 = 4216.
// SectionCount must match the records written, since it fixes where data begins.
inline RawDumpHeader MakeRawDumpHeader(UINT64 OsData, UINT64 DumpSize, UINT32 SectionCount) {
  RawDumpHeader Header = {};
  for (UINTN Index = 0; Index < sizeof(RawDumpSignature); ++Index) {
    Header.Signature[Index] = RawDumpSignature[Index];
  }
  Header.Version = RawDumpVersion;
  Header.Flags = RawDumpHeaderFlags;
  Header.OsData = OsData;
  Header.Mode = RawDumpMode;
  Header.DumpSize = DumpSize;
  Header.SectionCount = SectionCount;
  return Header;
}
