// Which of a dump's bytes the firmware of the boot that wrote it held at
// that moment, by the memory map of its trailer: those bytes are that
// firmware's, not the crashed system's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/rawdump/image/dump_boot_trailer.h"
#include "tools/rawdump/image/dump_image.h"

// Loader and boot-services code and data, runtime code and data, ACPI
// tables and NVS: what a firmware holds while it boots.
bool IsFirmwareHeld(uint32_t Type);
// "BootServicesData", or "type N" for a type the UEFI specification does not name.
std::string FirmwareMemoryTypeName(uint32_t Type);

// Dumped bytes of one type in the map, inside one section.
struct TypedRange {
  uint32_t Section;
  uint64_t Base;
  uint64_t Size;
  uint32_t Type;
};

struct DumpBootFirmware {
  // By ascending address; a section whose bytes the map gives several types
  // is split where the type changes.
  std::vector<TypedRange> Ranges;
  uint64_t Bytes = 0;     // of the ranges whose type IsFirmwareHeld
  uint64_t Unmapped = 0;  // dumped bytes that no descriptor covers
};

// Image must be Valid().
DumpBootFirmware ClassifyDumpedMemory(const DumpImage &Image,
                                      const std::vector<DumpBootDescriptor> &Map);

// The map's descriptors by address, each as [Base, End) clipped to the
// address space and to the descriptor before it, so none overlap.
struct MapSpan {
  uint64_t Base;
  uint64_t End;
  uint32_t Type;
};
std::vector<MapSpan> DisjointSpans(const std::vector<DumpBootDescriptor> &Map);
