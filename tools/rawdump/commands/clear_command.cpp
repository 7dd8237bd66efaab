// clear: zeroes the header of an image that has been saved elsewhere, so no
// later reader takes it for a new dump; the data behind it is left alone.
// clear --wipe zeroes the whole partition instead: the image, and what older,
// larger images left beyond its end, for all of it is the machine's memory.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/commands/zero_range.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

void Confirm(const CommandContext &Context, const std::string &Question) {
  if (Context.Settings.Yes) {
    return;
  }
  if (!Context.Output.Confirm) {
    throw RawdumpError("clear asks for confirmation on a terminal: give --yes to clear without");
  }
  if (!Context.Output.Confirm(Question)) {
    throw RawdumpError("not cleared");
  }
}

void Wipe(const CommandContext &Context) {
  const Config &Settings = Context.Settings;
  const ByteView &Partition = Context.Location.Image;
  const std::string Place = PlaceText(Context.Location);
  Confirm(Context,
          fmt::format("Zero all {:#x} bytes of the dump partition{} in '{}'{}?", Partition.Size(),
                      Place.empty() ? "" : " (" + Place + ")", Settings.ImagePath,
                      Context.Image.Header ? ", the dump in it included" : ""));
  const std::string How = ZeroRange(Context.Input, Partition.Start(), Partition.Size());
  fmt::print(Context.Output.Err, "rawdump: '{}': zeroed {:#x} bytes from disk offset {:#x} {}\n",
             Settings.ImagePath, Partition.Size(), Partition.Start(), How);
}

}  // namespace

void RunClear(const CommandContext &Context) {
  const Config &Settings = Context.Settings;
  if (Settings.Wipe) {
    Wipe(Context);
    return;
  }
  if (!Context.Image.Header) {
    fmt::print(Context.Output.Err, "rawdump: '{}': no dump header: nothing to clear\n",
               Settings.ImagePath);
    return;
  }
  Confirm(Context, fmt::format("Zero the header of the dump in '{}' (DumpSize {:#x})?",
                               Settings.ImagePath, Context.Image.Header->DumpSize));
  const std::vector<uint8_t> Zeros(RawDumpHeaderSize);
  Context.Input.Write(Context.Location.Image.Start(), Zeros);
  Context.Input.Sync();
  fmt::print(Context.Output.Err, "rawdump: '{}': cleared the dump header at disk offset {:#x}\n",
             Settings.ImagePath, Context.Location.Image.Start());
}
