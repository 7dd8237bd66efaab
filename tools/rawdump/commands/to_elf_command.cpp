/*
 * Writes a valid image out as an ELF core. The image is checked before the output is opened, the
 * optional kernel and firmware notes are gathered next, and the memory is copied last. An
 * exception on the way leaves the output uncommitted.
 */
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <optional>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/elf/dump_boot_note.h"
#include "tools/rawdump/elf/elf_core.h"

void RunToElf(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  RequireValid(Image);
  const std::string &Path = Context.Settings.CorePath;
  OutputFile Core(Path, Context.Input, Context.Output.OutDescriptor);
  const VmcoreInfoChoice Kernel =
      ChooseVmcoreInfo(Image, Context.Location.Image, Context.Settings.VmcoreInfo);
  // These messages go to stderr and do not stop the conversion.
  for (const std::string &Message : ChoiceMessages(Kernel)) {
    ReportError(Context.Output.Err, Context.Settings.ImagePath, Message);
  }
  const std::optional<DumpBootFirmware> Firmware = DumpBootNoteOf(Image, Context.Location.Image);
  {
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "to-elf",
                   Image.MemoryBytes());
    // A note that was not found is passed as null.
    WriteElfCore(Image, Context.Location.Image, Core, Meter, Kernel.Info ? &*Kernel.Info : nullptr,
                 Firmware ? &*Firmware : nullptr);
  }
  // After the last write the position is the size of the core.
  const uint64_t Size = Core.Position();
  Core.Commit();
  fmt::print(Context.Output.Err, "rawdump: '{}': ELF core of {} memory ranges{}, {:#x} bytes\n",
             Path == "-" ? "stdout" : Path, Image.Ranges.size(),
             Kernel.Info ? ", a Linux vmcore" : "", Size);
}
