#include "tools/rawdump/report/image_totals.h"

#include <fmt/format.h>

#include "tools/rawdump/common/size_text.h"
#include "tools/rawdump/report/json_report.h"

namespace {

std::string ContextText(const ImageTotals &Totals) {
  return Totals.ContextRecords ? Counted(*Totals.ContextRecords, "context record")
                               : std::string("no processor context");
}

}  // namespace

ImageTotals CountTotals(const DumpImage &Image) {
  return {
      .MemoryRanges = Image.Ranges.size(),
      .MemoryBytes = Image.MemoryBytes(),
      .ContextRecords = Image.Context ? std::optional(Image.Context->ContextCount) : std::nullopt,
      .DumpSize = Image.Header ? Image.Header->DumpSize : 0};
}

std::string TotalsLine(const ImageTotals &Totals) {
  return fmt::format("{}: {} pages ({:#x} bytes); {}; {:#x} bytes in all",
                     Counted(Totals.MemoryRanges, "memory range"),
                     Totals.MemoryBytes / RawDumpPageSize, Totals.MemoryBytes, ContextText(Totals),
                     Totals.DumpSize);
}

std::string TotalsBrief(const ImageTotals &Totals) {
  return fmt::format("{} ({:#x} bytes), {}, DumpSize {:#x}",
                     Counted(Totals.MemoryRanges, "memory range"), Totals.MemoryBytes,
                     ContextText(Totals), Totals.DumpSize);
}

nlohmann::ordered_json TotalsJson(const ImageTotals &Totals) {
  return {{"MemoryRanges", Totals.MemoryRanges},
          {"MemoryBytes", HexText(Totals.MemoryBytes)},
          {"ContextRecords", Totals.ContextRecords.value_or(0)}};
}
