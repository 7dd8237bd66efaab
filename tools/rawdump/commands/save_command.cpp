// save: copies the image, exactly DumpSize bytes of it and the trailer that
// belongs to it, off the dump partition into a file, keeping its zero pages
// holes. A broken or absent
// image is refused unless forced, and then the whole partition is taken when
// the header gives no size that fits.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/dump_boot_trailer.h"
#include "tools/rawdump/output/output_file.h"

namespace {

uint64_t BytesToSave(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  const ByteView &View = Context.Location.Image;
  if (Image.Valid()) {
    // The trailer says which bytes the dump boot's firmware held; a saved
    // image keeps it, so that info and check read the same from the file.
    const DumpBootTrailerRead Read = ReadDumpBootTrailer(Image, View);
    return Image.Header->DumpSize + (Read.Trailer ? Read.Trailer->Size : 0);
  }
  if (!Context.Settings.Force) {
    try {
      RequireValid(Image);
    } catch (const RawdumpError &Error) {
      throw RawdumpError(fmt::format("{}; --force saves it all the same", Error.what()),
                         Error.Code());
    }
  }
  const bool SizeFits = Image.Header && Image.Header->DumpSize <= View.Size();
  const uint64_t Length = SizeFits ? Image.Header->DumpSize : View.Size();
  fmt::print(Context.Output.Err, "rawdump: '{}': saving all the same ({}): {:#x} bytes{}\n",
             Context.Settings.ImagePath, Image.Problem->Message, Length,
             SizeFits ? ", as DumpSize says" : ", the whole partition");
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
