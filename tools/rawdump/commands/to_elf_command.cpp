#include <fmt/format.h>
#include <fmt/ostream.h>

#include <optional>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/elf/dump_boot_note.h"
#include "tools/rawdump/elf/elf_core.h"

void RunToElf(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  RequireValid(Image);
  std::string Missing;
  const std::optional<DumpBootFirmware> Firmware =
      DumpBootNoteOf(Image, Context.Location.Image, Missing);
  const std::string &Path = Context.Settings.CorePath;
  OutputFile Core(Path, Context.Input, Context.Output.OutDescriptor);
  {
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "to-elf",
                   Image.MemoryBytes());
    WriteElfCore(Image, Context.Location.Image, Firmware ? &*Firmware : nullptr, Core, Meter);
  }
  const uint64_t Size = Core.Position();
  Core.Commit();
  fmt::print(Context.Output.Err, "rawdump: '{}': ELF core of {} memory ranges, {:#x} bytes\n",
             Path == "-" ? "stdout" : Path, Image.Ranges.size(), Size);
  if (!Firmware) {
    fmt::print(Context.Output.Err,
               "rawdump: '{}': the core has no note of the dump boot's memory: {}\n",
               Context.Settings.ImagePath, Missing);
  }
}
