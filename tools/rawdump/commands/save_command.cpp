// save: copies the image, exactly DumpSize bytes of it and the trailer that
// belongs to it, off the dump partition into a file, keeping its zero pages
// holes. A broken or absent
// image is refused unless forced, and then DumpSize bytes are taken when they
// cover the section table and its data, else as far as the table reaches,
// else the whole partition. Sectors that do not read are saved as zeros,
// named, and end the command with exit 1 once the rest is saved.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/commands/unreadable_report.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/dump_boot_trailer.h"
#include "tools/rawdump/image/table_extent.h"
#include "tools/rawdump/output/output_file.h"
#include "tools/rawdump/output/rescuing_copy.h"
#include "tools/rawdump/report/json_report.h"

namespace {

void WriteSaveJson(const SaveOptions &Options, const ImageContext &Context, uint64_t Length,
                   const std::vector<UnreadableRange> &Unreadable, bool Saved) {
  JsonObjectWriter Writer(Context.Output.Out);
  WriteInputMembers(Writer, Context.ImagePath, &Context.Location);
  WriteValidity(Writer, Context.Image, Context.Location);
  Writer.Member("Output", Options.SavePath);
  Writer.Member("Saved", Saved);
  Writer.Member("Bytes", HexText(Length));
  Writer.Member("Unreadable", UnreadableJson(Context, Unreadable));
  Writer.Close();
}

uint64_t BytesToSave(const SaveOptions &Options, const ImageContext &Context) {
  const DumpImage &Image = Context.Image;
  const ByteView &View = Context.Location.Image;
  if (Image.Valid()) {
    return ImageBytesWithTrailer(Image, View);
  }
  if (!Options.Force) {
    try {
      RequireValid(Image);
    } catch (const RawdumpError &Error) {
      throw RawdumpError(fmt::format("{}; --force saves it all the same", Error.what()),
                         Error.Code());
    }
  }
  const uint64_t Whole = View.Size();
  uint64_t Length = Whole;
  std::string Why = "the whole partition";
  if (const auto &Header = Image.Header) {
    // DumpSize may be the broken field: the table says how far the data goes.
    const auto Extent = SectionTableExtent(View, Header->SectionCount);
    if (Header->DumpSize <= Whole && Extent && Header->DumpSize >= *Extent) {
      Length = Header->DumpSize;
      Why = "as DumpSize says";
    } else if (Extent) {
      Length = *Extent;
      Why = fmt::format("as far as the section table reaches (DumpSize {:#x} is short of it)",
                        Header->DumpSize);
    } else {
      Why = "the whole partition, as the section table reaches outside it";
    }
  }
  fmt::print(Context.Output.Err, "rawdump: '{}': saving all the same ({}): {:#x} bytes, {}\n",
             Context.ImagePath, Image.Problem->Message, Length, Why);
  return Length;
}

}  // namespace

void RunSave(const SaveOptions &Options, const ImageContext &Context) {
  const uint64_t Length = [&] {
    try {
      return BytesToSave(Options, Context);
    } catch (const RawdumpError &) {
      // Scripts get their object for a refusal too: nothing saved, and why.
      if (Options.Json) {
        WriteSaveJson(Options, Context, 0, {}, false);
      }
      throw;
    }
  }();
  const std::string &Path = Options.SavePath;
  const ByteView &From = Context.Location.Image;
  OutputFile Saved(Path, Context.Input, Context.Output.OutDescriptor);
  Saved.RequireRoom(Length);
  std::vector<UnreadableRange> Unreadable;
  {
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "save", Length);
    Unreadable = CopyRescuing(From, Length, Saved, Meter);
  }
  // What could be read is kept, as it may be all that is left of the crash,
  // but never in place of an older file, which may be a whole earlier save.
  const bool Kept = !Unreadable.empty() && Saved.ReplacesAFile();
  if (Options.Json) {
    WriteSaveJson(Options, Context, Length, Unreadable, !Kept);
  }
  if (Kept) {
    ReportUnreadable(Context, Unreadable, "");
    throw RawdumpError(fmt::format(
        "{}: '{}' names a file already, which is kept; save to a new name to keep what reads",
        UnreadableTotal(Unreadable), Path));
  }
  Saved.Commit();
  const std::string Place = PlaceText(Context.Location);
  fmt::print(Context.Output.Err, "rawdump: '{}': saved {:#x} bytes{} to '{}'\n", Context.ImagePath,
             Length, Place.empty() ? "" : " from " + Place, Path == "-" ? "stdout" : Path);
  if (Unreadable.empty()) {
    return;
  }
  ReportUnreadable(Context, Unreadable, ", saved as zeros");
  throw RawdumpError(UnreadableTotal(Unreadable) + " were saved as zeros");
}
