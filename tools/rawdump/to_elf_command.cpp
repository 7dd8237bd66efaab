/*
 * Converts a valid dump image into an ELF core file and prints a one-line summary. The image is
 * checked before the output file is opened, and the file is committed only after WriteElfCore
 * returns, so an exception on the way skips the commit.
 */
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands.h"
#include "tools/rawdump/elf_core.h"

void RunToElf(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  RequireValid(Image);
  OutputFile Core(Context.Settings.CorePath, Context.Input);
  {
    // The inner block ends the meter's life before the commit and the summary line.
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "to-elf",
                   Image.MemoryBytes());
    WriteElfCore(Image, Context.Location.Image, Core, Meter);
  }
  const uint64_t Size = Core.Position();
  Core.Commit();
  fmt::print(Context.Output.Out, "'{}': ELF core of {} memory ranges, {:#x} bytes\n",
             Context.Settings.CorePath, Image.MemoryRangeCount(), Size);
}
