// extract: the context records, a section's data, or a physical range, each to a file.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/physical_lookup.h"
#include "tools/rawdump/output/output_file.h"

namespace {

void WritePieces(const ImageContext &Context, const std::vector<ImagePiece> &Pieces,
                 const std::string &Path, const std::string &What) {
  uint64_t Total = 0;
  for (const ImagePiece &Piece : Pieces) {
    Total += Piece.Length;
  }
  OutputFile File(Path, Context.Input, Context.Output.OutDescriptor);
  File.RequireRoom(Total);
  {
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "extract", Total);
    for (const ImagePiece &Piece : Pieces) {
      File.Copy(Context.Location.Image, Piece.Offset, Piece.Length, Meter);
    }
  }
  File.Commit();
  fmt::print(Context.Output.Err, "rawdump: {}: {:#x} bytes to '{}'\n", What, Total,
             Path == "-" ? "stdout" : Path);
}

// Memory ranges are numbered by their place in Ranges, while the context section carries its own
// index. With three ranges and a context at index 3, 0 to 2 give memory, 3 the context, and 4
// throws.
ImagePiece SectionData(const DumpImage &Image, uint32_t Index) {
  if (Index < Image.Ranges.size()) {
    return {Image.Ranges[Index].Offset, Image.Ranges[Index].Size};
  }
  if (Image.Context && Index == Image.Context->Index) {
    return {Image.Context->Offset, Image.Context->Size};
  }
  throw RawdumpError(
      fmt::format("there is no section {}: the image has {}", Index, Image.SectionsRead()));
}

}  // namespace

void RunExtract(const ExtractOptions &Options, const ImageContext &Context) {
  const DumpImage &Image = Context.Image;
  RequireValid(Image);
  if (Options.ContextPath) {
    if (!Image.Context) {
      throw RawdumpError("the image holds no processor context");
    }
    WritePieces(Context, {{Image.Context->Offset, Image.Context->Size}}, *Options.ContextPath,
                fmt::format("{} context records", Image.Context->ContextCount));
  }
  for (const SectionExtract &Request : Options.Sections) {
    WritePieces(Context, {SectionData(Image, Request.Index)}, Request.Path,
                fmt::format("section {}", Request.Index));
  }
  for (const RangeExtract &Request : Options.Ranges) {
    WritePieces(Context, LocatePhysical(Image, Request.Address, Request.Length), Request.Path,
                fmt::format("range {:#x}+{:#x}", Request.Address, Request.Length));
  }
}
