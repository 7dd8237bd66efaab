// save: copies the image, exactly DumpSize bytes of it, off the dump
// partition into a file, keeping its zero pages holes. A broken or absent
// image is refused unless forced, and then DumpSize bytes are taken when they
// cover the section table and its data, else as far as the table reaches,
// else the whole partition.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands.h"
#include "tools/rawdump/output_file.h"
#include "tools/rawdump/rawdump_error.h"
#include "tools/rawdump/table_extent.h"

namespace {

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
  OutputFile Saved(Path, Context.Input, Context.Output.OutDescriptor);
  {
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "save", Length);
    Saved.Copy(Context.Location.Image, 0, Length, Meter);
  }
  Saved.Commit();
  const std::string Place = PlaceText(Context.Location);
  fmt::print(Context.Output.Err, "rawdump: '{}': saved {:#x} bytes{} to '{}'\n",
             Context.Settings.ImagePath, Length, Place.empty() ? "" : " from " + Place,
             Path == "-" ? "stdout" : Path);
}
