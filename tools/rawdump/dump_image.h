// Reads an image's header and section table and checks every rule of the
// layout (crashdump/raw_dump_format.h), stopping at the first broken one.
// Only the header and the records are read; the table is walked record by
// record, so a huge SectionCount costs nothing until its records are there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crashdump/raw_dump_format.h"
#include "tools/rawdump/byte_view.h"

inline constexpr char NoCompleteDumpMessage[] =
    "no complete dump on this partition (none written, or the last one was cut short)";

// The header's fields, copied out of the packed record.
struct DumpHeader {
  uint32_t Version;
  uint32_t Flags;
  uint64_t OsData;
  uint64_t Reserved1;
  uint32_t Mode;
  uint64_t DumpSize;
  uint64_t Reserved2;
  uint32_t SectionCount;
};

// A record's fields, copied out of the packed record.
struct DumpSection {
  uint32_t Index;
  uint64_t RecordOffset;
  uint32_t Type;
  uint64_t Offset;  // of the data, from the image's first byte
  uint64_t Size;
  uint64_t Base = 0;              // memory ranges
  uint16_t ArchitectureCode = 0;  // processor context
  uint32_t ContextCount = 0;      // processor context
  std::string Name;

  bool IsMemoryRange() const { return Type == RawDumpSectionTypeMemoryRange; }
};

struct DumpImage {
  // The header, when the input starts with a whole one that carries the signature.
  std::optional<DumpHeader> Header;
  // The records read before the first broken rule: all of them when Valid().
  std::vector<DumpSection> Sections;
  // The first broken rule, with where it lies.
  std::optional<std::string> Problem;

  bool Valid() const { return !Problem; }
  const DumpSection *Context() const;
  uint64_t MemoryRangeCount() const;
  uint64_t MemoryBytes() const;
};

// I/O failures throw RawdumpError; a broken layout is reported in Problem.
DumpImage ReadDumpImage(const ByteView &Image);

// A record's Name for messages and listings: printable ASCII, others escaped.
std::string PrintableName(std::string_view Name);
