// clear: zeroes the header of an image that has been saved elsewhere, so no
// later reader takes it for a new dump. The data behind it is left alone.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/common/rawdump_error.h"

void RunClear(const CommandContext &Context) {
  const Config &Settings = Context.Settings;
  if (!Context.Image.Header) {
    fmt::print(Context.Output.Err, "rawdump: '{}': no dump header: nothing to clear\n",
               Settings.ImagePath);
    return;
  }
  if (!Settings.Yes) {
    if (!Context.Output.Confirm) {
      throw RawdumpError("clear asks for confirmation on a terminal: give --yes to clear without");
    }
    const auto Question = fmt::format("Zero the header of the dump in '{}' (DumpSize {:#x})?",
                                      Settings.ImagePath, Context.Image.Header->DumpSize);
    if (!Context.Output.Confirm(Question)) {
      throw RawdumpError("not cleared");
    }
  }
  const std::vector<uint8_t> Zeros(RawDumpHeaderSize);
  Context.Input.Write(Context.Location.Image.Start(), Zeros);
  Context.Input.Sync();
  fmt::print(Context.Output.Err, "rawdump: '{}': cleared the dump header at disk offset {:#x}\n",
             Settings.ImagePath, Context.Location.Image.Start());
}
