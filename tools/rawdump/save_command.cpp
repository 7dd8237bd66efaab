// save: copies the image, exactly DumpSize bytes of it, off the dump
// partition into a file, keeping its zero pages holes. A broken or absent
// image is refused unless forced, and then DumpSize bytes are taken when they
// cover the section table and its data, else as far as the table reaches,
// else the whole partition. Sectors that do not read are saved as zeros,
// named, and end the command with exit 1 once the rest is saved.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands.h"
#include "tools/rawdump/output_file.h"
#include "tools/rawdump/rawdump_error.h"
#include "tools/rawdump/rescuing_copy.h"
#include "tools/rawdump/table_extent.h"

namespace {

// Where an offset of the image lies in the crashed machine's memory, when it does.
std::string MemoryText(const DumpImage &Image, uint64_t Offset) {
  for (uint32_t Index = 0; Index < Image.Ranges.size(); ++Index) {
    const MemoryRange &Range = Image.Ranges[Index];
    if (Offset >= Range.Offset && Offset - Range.Offset < Range.Size) {
      return fmt::format(" (section {}, physical address {:#x})", Index,
                         Range.Base + (Offset - Range.Offset));
    }
  }
  return "";
}

void ReportUnreadable(const CommandContext &Context, const UnreadableRange &Range,
                      bool SavedAsZeros) {
  fmt::print(Context.Output.Err, "rawdump: '{}': {}{:#x} bytes at {}{} unreadable ({}){}\n",
             Context.Settings.ImagePath, WherePrefix(Context.Location), Range.Length,
             OffsetText(Context.Location.Image, Range.Offset),
             MemoryText(Context.Image, Range.Offset), Range.Reason,
             SavedAsZeros ? ", saved as zeros" : "");
}

uint64_t BytesToSave(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  const ByteView &View = Context.Location.Image;
  if (Image.Valid()) {
    return Image.Header->DumpSize;
  }
  if (!Context.Settings.Force) {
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
             Context.Settings.ImagePath, Image.Problem->Message, Length, Why);
  return Length;
}

}  // namespace

void RunSave(const CommandContext &Context) {
  const uint64_t Length = BytesToSave(Context);
  const std::string &Path = Context.Settings.SavePath;
  const ByteView &From = Context.Location.Image;
  OutputFile Saved(Path, Context.Input, Context.Output.OutDescriptor);
  std::vector<UnreadableRange> Unreadable;
  {
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "save", Length);
    Unreadable = CopyRescuing(From, Length, Saved, Meter);
  }
  // What could be read is kept, as it may be all that is left of the crash,
  // but never in place of an older file, which may be a whole earlier save.
  if (!Unreadable.empty() && Saved.ReplacesAFile()) {
    for (const UnreadableRange &Range : Unreadable) {
      ReportUnreadable(Context, Range, false);
    }
    throw RawdumpError(fmt::format(
        "{} unreadable ranges: '{}' names a file already, which is kept; save to a new name to "
        "keep what reads",
        Unreadable.size(), Path));
  }
  Saved.Commit();
  const std::string Place = PlaceText(Context.Location);
  fmt::print(Context.Output.Err, "rawdump: '{}': saved {:#x} bytes{} to '{}'\n",
             Context.Settings.ImagePath, Length, Place.empty() ? "" : " from " + Place,
             Path == "-" ? "stdout" : Path);
  if (Unreadable.empty()) {
    return;
  }
  uint64_t Lost = 0;
  for (const UnreadableRange &Range : Unreadable) {
    ReportUnreadable(Context, Range, true);
    Lost += Range.Length;
  }
  throw RawdumpError(fmt::format("{} unreadable ranges, {:#x} bytes in all, were saved as zeros",
                                 Unreadable.size(), Lost));
}
