// verify: every rule of the layout; with --data, every byte of the image read
// too, which finds what the rules cannot: sectors that no longer read.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/commands/unreadable_report.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/output/progress.h"
#include "tools/rawdump/report/image_totals.h"
#include "tools/rawdump/report/json_report.h"

namespace {

std::vector<UnreadableRange> UnreadableData(const ImageContext &Context) {
  const ByteView &View = Context.Location.Image;
  SurvivingReader Reader(View);
  const uint64_t Length = Context.Image.Header->DumpSize;
  Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "verify", Length);
  Reader.Read(0, Length, [&](std::span<const uint8_t> Bytes) { Meter.Advance(Bytes.size()); });
  return Reader.Unreadable();
}

}  // namespace

void RunVerify(const VerifyOptions &Options, const ImageContext &Context) {
  const DumpImage &Image = Context.Image;
  const bool Data = Options.Data && Image.Valid();
  const auto Unreadable = Data ? UnreadableData(Context) : std::vector<UnreadableRange>{};
  const ImageTotals Totals = CountTotals(Image);
  if (Options.Json) {
    JsonObjectWriter Writer(Context.Output.Out);
    WriteInputMembers(Writer, Context.ImagePath, &Context.Location);
    Writer.Member("Header", HeaderJson(Image));
    Writer.Member("Totals", TotalsJson(Totals));
    WriteValidity(Writer, Image, Context.Location);
    if (Data) {
      Writer.Member("Unreadable", UnreadableJson(Context, Unreadable));
    }
    Writer.Close();
  }
  RequireValid(Image);
  if (!Unreadable.empty()) {
    ReportUnreadable(Context, Unreadable, "");
    throw RawdumpError(
        fmt::format("the layout holds, but {} do not read", UnreadableTotal(Unreadable)));
  }
  if (Options.Json) {
    return;
  }
  const std::string Place = PlaceText(Context.Location);
  fmt::print(Context.Output.Out, "valid: {}{}{}\n", TotalsBrief(Totals),
             Data ? ", every byte read" : "", Place.empty() ? "" : "; read from " + Place);
}
