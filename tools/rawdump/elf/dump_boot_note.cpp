/*
 * Reads the dump boot's trailer and sorts the dumped memory by its map, ready for the core's note.
 */
#include "tools/rawdump/elf/dump_boot_note.h"

#include "tools/rawdump/elf/core_notes.h"

std::optional<DumpBootFirmware> DumpBootNoteOf(const DumpImage &Image, const ByteView &View) {
  const DumpBootTrailerRead Read = ReadDumpBootTrailer(Image, View);
  if (!Read.Trailer) {
    return std::nullopt;
  }
  DumpBootFirmware Firmware = ClassifyDumpedMemory(Image, Read.Trailer->Descriptors);
  // The note's descriptor size is a 32-bit field: at 24 bytes each, 178,956,970 ranges still fit.
  if (Firmware.Ranges.size() > UINT32_MAX / ElfNoteDumpBootRangeSize) {
    return std::nullopt;
  }
  return Firmware;
}
