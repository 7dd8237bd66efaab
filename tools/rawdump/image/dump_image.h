// Reads an image's header and section table and checks every rule of the
// layout (format/raw_dump_format.h), stopping at the first broken one.
// Only the header and the records are read; the table is walked record by
// record. What is kept of each record is what the commands need: 24 bytes a
// range, plus 4 for the address index, as a hostile table may hold millions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/raw_dump_format.h"
#include "tools/rawdump/image/byte_view.h"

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

// A memory-range section whose record holds every rule; its Flags, Version
// and Name are the layout's own, so they are not kept.
struct MemoryRange {
  uint64_t Base;
  uint64_t Offset;  // of the data, from the image's first byte
  uint64_t Size;
};

// The processor-context section, last of the table.
struct ContextSection {
  uint32_t Index;
  uint64_t Offset;
  uint64_t Size;
  uint16_t ArchitectureCode;
  uint32_t ContextCount;
};

// The first broken rule: the message names the record or field and its
// offsets; Offset is the image's, of the record or field concerned.
struct DumpProblem {
  std::string Message;
  uint64_t Offset;
  // No image at all (no signature), rather than a broken one.
  bool NoDump = false;
};

struct DumpImage {
  // The header, when the input starts with a whole one that carries the signature.
  std::optional<DumpHeader> Header;
  // The memory ranges read before the first broken rule, in record order:
  // section N is Ranges[N]. All of them when Valid().
  std::vector<MemoryRange> Ranges;
  std::optional<ContextSection> Context;
  // Indexes into Ranges of the ranges that hold bytes, by ascending Base.
  // Filled only for a Valid() image, whose ranges never overlap.
  std::vector<uint32_t> ByAddress;
  std::optional<DumpProblem> Problem;

  bool Valid() const { return !Problem; }
  uint64_t SectionsRead() const { return Ranges.size() + (Context ? 1 : 0); }
  uint64_t MemoryBytes() const;
};

// I/O failures throw RawdumpError; a broken layout is reported in Problem.
// Offsets in messages are the image's, and also the input's when the image
// does not start at the input's first byte.
DumpImage ReadDumpImage(const ByteView &Image);

// "offset 0x78", or "offset 0x78 (disk offset 0xc878)" for an image inside a disk.
std::string OffsetText(const ByteView &Image, uint64_t Offset);

// A record's Name for messages and listings: printable ASCII, others escaped.
std::string PrintableName(std::string_view Name);
