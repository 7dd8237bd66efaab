// clear: zeroes the header of an image that has been saved elsewhere, so no
// later reader takes it for a new dump; the data behind it is left alone.
// clear --wipe zeroes the whole partition instead: the image, and what older,
// larger images left beyond its end, for all of it is the machine's memory.
// Only what is a dump is zeroed: a partition the GPT gives the dump type, or
// else (a partition's own device, --offset, another type) an image that
// verifies from its first byte, and then its own bytes alone.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/commands/zero_range.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/dump_boot_trailer.h"

namespace {

void Confirm(const ClearOptions &Options, const ImageContext &Context,
             const std::string &Question) {
  if (Options.Yes) {
    return;
  }
  if (!Context.Output.Confirm) {
    throw RawdumpError("clear asks for confirmation on a terminal: give --yes to clear without");
  }
  if (!Context.Output.Confirm(Question)) {
    throw RawdumpError("not cleared");
  }
}

struct WipeExtent {
  uint64_t Length;
  std::string What;  // for the question
};

// What is not a dump partition may be a file system, or another partition
// and the backup GPT behind an --offset: it is refused, with what it is.
std::string NotADumpPartition(const DumpLocation &Location) {
  if (const auto &Partition = Location.Partition) {
    return fmt::format("GPT partition {} is of type {}, not a dump partition", Partition->Number,
                       Partition->Type);
  }
  if (Location.Image.Start() != 0) {
    return "--offset reads no GPT";
  }
  return "no GPT names this a dump partition";
}

WipeExtent ExtentToWipe(const ImageContext &Context) {
  const DumpLocation &Location = Context.Location;
  const ByteView &Region = Location.Image;
  const std::string Place = PlaceText(Location);
  if (Location.Partition && Location.Partition->OfDumpType) {
    return {Region.Size(), fmt::format("all {:#x} bytes of the dump partition{}", Region.Size(),
                                       Place.empty() ? "" : " (" + Place + ")")};
  }
  const DumpImage &Image = Context.Image;
  if (!Image.Header) {
    throw RawdumpError(fmt::format(
        "{}, and no dump header starts it: nothing zeroed (name the whole disk, whose GPT "
        "finds the dump partition)",
        NotADumpPartition(Location)));
  }
  if (!Image.Valid()) {
    throw RawdumpError(fmt::format(
        "{}, and the dump here does not verify ({}), so where it ends is not known: nothing "
        "zeroed",
        NotADumpPartition(Location), Image.Problem->Message));
  }
  const uint64_t Length = ImageBytesWithTrailer(Image, Region);
  return {Length,
          fmt::format("the {:#x} bytes of the dump{} ({}, so no more than the dump)", Length,
                      Place.empty() ? "" : " at " + Place, NotADumpPartition(Location))};
}

void Wipe(const ClearOptions &Options, const ImageContext &Context) {
  const ByteView &Region = Context.Location.Image;
  const WipeExtent Extent = ExtentToWipe(Context);
  Confirm(Options, Context,
          fmt::format("Zero {} in '{}'{}?", Extent.What, Context.ImagePath,
                      Context.Image.Header && Extent.Length == Region.Size()
                          ? ", the dump in it included"
                          : ""));
  const std::string How = ZeroRange(Context.Input, Region.Start(), Extent.Length);
  fmt::print(Context.Output.Err, "rawdump: '{}': zeroed {:#x} bytes from disk offset {:#x} {}\n",
             Context.ImagePath, Extent.Length, Region.Start(), How);
}

}  // namespace

void RunClear(const ClearOptions &Options, const ImageContext &Context) {
  if (Options.Wipe) {
    Wipe(Options, Context);
    return;
  }
  if (!Context.Image.Header) {
    fmt::print(Context.Output.Err, "rawdump: '{}': no dump header: nothing to clear\n",
               Context.ImagePath);
    return;
  }
  Confirm(Options, Context,
          fmt::format("Zero the header of the dump in '{}' (DumpSize {:#x})?", Context.ImagePath,
                      Context.Image.Header->DumpSize));
  const std::vector<uint8_t> Zeros(RawDumpHeaderSize);
  Context.Input.Write(Context.Location.Image.Start(), Zeros);
  Context.Input.Sync();
  fmt::print(Context.Output.Err, "rawdump: '{}': cleared the dump header at disk offset {:#x}\n",
             Context.ImagePath, Context.Location.Image.Start());
}
