/*
 * Sorts dumped memory by the type a firmware memory map gives it. The map is first turned into
 * ascending, disjoint spans; the dumped ranges, visited in address order, are then cut at the span
 * borders in one forward sweep. The result holds the typed pieces, the total of firmware-held
 * bytes and the total that no span covers. The sweep depends on Image.ByAddress listing the ranges
 * by ascending address.
 */
#include "tools/rawdump/image/dump_boot_firmware.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "format/raw_dump_format.h"

bool IsFirmwareHeld(uint32_t Type) {
  switch (Type) {
    case 1:   // LoaderCode
    case 2:   // LoaderData
    case 3:   // BootServicesCode
    case 4:   // BootServicesData
    case 5:   // RuntimeServicesCode
    case 6:   // RuntimeServicesData
    case 9:   // ACPIReclaimMemory
    case 10:  // ACPIMemoryNVS
      return true;
    // Conventional memory (7) lands here, as do numbers this list does not know, so they never add
    // to the firmware total.
    default:
      return false;
  }
}

std::string FirmwareMemoryTypeName(uint32_t Type) {
  // The position is the type number, so the order matters: 7 gives "Conventional", and 16, past
  // the end, becomes "type 16".
  static constexpr std::array<std::string_view, 16> Names = {"Reserved",
                                                             "LoaderCode",
                                                             "LoaderData",
                                                             "BootServicesCode",
                                                             "BootServicesData",
                                                             "RuntimeServicesCode",
                                                             "RuntimeServicesData",
                                                             "Conventional",
                                                             "Unusable",
                                                             "ACPIReclaim",
                                                             "ACPINVS",
                                                             "MemoryMappedIO",
                                                             "MemoryMappedIOPortSpace",
                                                             "PalCode",
                                                             "Persistent",
                                                             "Unaccepted"};
  return Type < Names.size() ? std::string(Names[Type]) : fmt::format("type {}", Type);
}

std::vector<MapSpan> DisjointSpans(const std::vector<DumpBootDescriptor> &Map) {
  std::vector<MapSpan> Spans;
  Spans.reserve(Map.size());
  for (const DumpBootDescriptor &Descriptor : Map) {
    // Caps the page count so that neither the product nor Base + Size can overflow. With 4096-byte
    // pages, a base of 0xFFFFFFFFFFFFE000 has room for one page, so a count of 5 is cut to 1.
    const uint64_t Room = (UINT64_MAX - Descriptor.Base) / RawDumpPageSize;
    const uint64_t Size = std::min(Descriptor.Pages, Room) * RawDumpPageSize;
    if (Size != 0) {
      Spans.push_back({Descriptor.Base, Descriptor.Base + Size, Descriptor.Type});
    }
  }
  // Stable, so that of two descriptors with the same base the earlier one in the map comes first
  // and keeps the bytes.
  std::stable_sort(Spans.begin(), Spans.end(),
                   [](const MapSpan &A, const MapSpan &B) { return A.Base < B.Base; });
  // A firmware's map never overlaps; where a broken one does, the first
  // descriptor keeps the bytes.
  std::vector<MapSpan> Disjoint;
  for (MapSpan Span : Spans) {
    if (!Disjoint.empty()) {
      // After [0, 0x3000), a span [0x2000, 0x5000) shrinks to [0x3000, 0x5000). One that ends at
      // or before 0x3000 becomes empty and is dropped by the next test.
      Span.Base = std::max(Span.Base, Disjoint.back().End);
    }
    if (Span.Base < Span.End) {
      Disjoint.push_back(Span);
    }
  }
  return Disjoint;
}

DumpBootFirmware ClassifyDumpedMemory(const DumpImage &Image,
                                      const std::vector<DumpBootDescriptor> &Map) {
  const std::vector<MapSpan> Spans = DisjointSpans(Map);
  DumpBootFirmware Result;
  // Both go up in address, so one pass over the spans serves every section.
  size_t First = 0;
  for (const uint32_t Index : Image.ByAddress) {
    const MemoryRange &Range = Image.Ranges[Index];
    // Range.Size must be at least 1, or the subtraction wraps.
    const uint64_t End = Range.Base + (Range.Size - 1);  // the last byte: a range may end at 2^64
    // Spans that end before this range cannot matter to later, higher ranges, so they are skipped
    // for good. A span reaching past the range stays, as the next range may need it too.
    while (First < Spans.size() && Spans[First].End <= Range.Base) {
      ++First;
    }
    uint64_t Covered = 0;
    for (size_t Next = First; Next < Spans.size() && Spans[Next].Base <= End; ++Next) {
      const MapSpan &Span = Spans[Next];
      const uint64_t Base = std::max(Span.Base, Range.Base);
      // Computed from last bytes, like End. For a range of 0x3000 bytes at 0x2000 and a span
      // [0x1000, 0x4000), the piece starts at 0x2000 and has 0x3FFF - 0x2000 + 1 = 0x2000 bytes.
      const uint64_t Size = std::min(Span.End - 1, End) - Base + 1;
      TypedRange *Last = Result.Ranges.empty() ? nullptr : &Result.Ranges.back();
      // Touching pieces of one type are joined, but only within a section, so each entry belongs
      // to exactly one section.
      if (Last && Last->Section == Index && Last->Type == Span.Type &&
          Last->Base + Last->Size == Base) {
        Last->Size += Size;
      } else {
        Result.Ranges.push_back({Index, Base, Size, Span.Type});
      }
      Covered += Size;
      if (IsFirmwareHeld(Span.Type)) {
        Result.Bytes += Size;
      }
    }
    // Covered cannot exceed Range.Size, because the spans are disjoint and each piece was clipped
    // to the range.
    Result.Unmapped += Range.Size - Covered;
  }
  return Result;
}
