#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/report/json_report.h"

void RunVerify(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  if (Context.Settings.Json) {
    JsonObjectWriter Writer(Context.Output.Out);
    WriteInputMembers(Writer, Context.Settings.ImagePath, &Context.Location);
    Writer.Member("Header", HeaderJson(Image));
    Writer.Member("Totals", TotalsJson(Image));
    WriteValidity(Writer, Image, Context.Location);
    Writer.Close();
  }
  RequireValid(Image);
  if (Context.Settings.Json) {
    return;
  }
  const std::string Place = PlaceText(Context.Location);
  fmt::print(Context.Output.Out, "valid: {} memory ranges ({:#x} bytes), {}, DumpSize {:#x}{}\n",
             Image.Ranges.size(), Image.MemoryBytes(),
             Image.Context ? fmt::format("{} context records", Image.Context->ContextCount)
                           : "no processor context",
             Image.Header->DumpSize, Place.empty() ? "" : "; read from " + Place);
}
