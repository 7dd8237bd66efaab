#include "tools/rawdump/report/dump_boot_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/report/json_report.h"

DumpBootSummary SummarizeDumpBoot(const DumpImage &Image, const ByteView &View) {
  DumpBootSummary Summary{.Read = ReadDumpBootTrailer(Image, View)};
  if (Summary.Read.Trailer) {
    Summary.Firmware = ClassifyDumpedMemory(Image, Summary.Read.Trailer->Descriptors);
  }
  return Summary;
}

void PrintDumpBootFirmware(std::ostream &Out, const DumpBootSummary &Summary) {
  if (!Summary.Read.Trailer) {
    fmt::print(Out, "\nDump boot     {}\n", Summary.Read.Missing);
    return;
  }
  const DumpBootTrailer &Trailer = *Summary.Read.Trailer;
  const DumpBootFirmware &Firmware = Summary.Firmware;
  fmt::print(Out, "\nDump boot     memory map of {} descriptors in the trailer at {}\n",
             Trailer.Descriptors.size(), Trailer.Where);
  constexpr auto Row = "{:<7} {:<18} {:>14} {:<4} {}\n";
  fmt::print(Out, Row, "Section", "Base", "Size", "Type", "Name");
  for (const TypedRange &Range : Firmware.Ranges) {
    fmt::print(Out, Row, Range.Section, fmt::format("{:#018x}", Range.Base),
               fmt::format("{:#x}", Range.Size), Range.Type,
               FirmwareMemoryTypeName(Range.Type) +
                   (IsFirmwareHeld(Range.Type) ? ", the firmware's" : ""));
  }
  if (Firmware.Unmapped != 0) {
    fmt::print(Out, "{:#x} dumped bytes lie outside the dump boot's memory map\n",
               Firmware.Unmapped);
  }
  fmt::print(Out,
             "{:.1f} MiB ({:#x} bytes) of this dump were the dump boot's firmware's, not the "
             "crashed system's\n",
             Firmware.Bytes / 1048576.0, Firmware.Bytes);
}

nlohmann::ordered_json DumpBootFirmwareJson(const DumpBootSummary &Summary) {
  if (!Summary.Read.Trailer) {
    return nullptr;
  }
  const DumpBootFirmware &Firmware = Summary.Firmware;
  auto Ranges = nlohmann::ordered_json::array();
  for (const TypedRange &Range : Firmware.Ranges) {
    Ranges.push_back({{"Base", HexText(Range.Base)},
                      {"Size", HexText(Range.Size)},
                      {"Type", Range.Type},
                      {"Section", Range.Section},
                      {"Firmware", IsFirmwareHeld(Range.Type)}});
  }
  return {{"Bytes", HexText(Firmware.Bytes)}, {"Ranges", std::move(Ranges)}};
}
