#include "tools/rawdump/elf/dump_boot_note.h"

#include <fmt/format.h>

#include "tools/rawdump/elf/core_notes.h"

std::optional<DumpBootFirmware> DumpBootNoteOf(const DumpImage &Image, const ByteView &View,
                                               std::string &Missing) {
  const DumpBootTrailerRead Read = ReadDumpBootTrailer(Image, View);
  if (!Read.Trailer) {
    Missing = Read.Missing;
    return std::nullopt;
  }
  DumpBootFirmware Firmware = ClassifyDumpedMemory(Image, Read.Trailer->Descriptors);
  if (Firmware.Ranges.size() > UINT32_MAX / ElfNoteDumpBootRangeSize) {
    Missing = fmt::format("{} typed ranges are more than one note holds", Firmware.Ranges.size());
    return std::nullopt;
  }
  return Firmware;
}
