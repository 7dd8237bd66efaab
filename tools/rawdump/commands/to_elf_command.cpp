#include <fmt/format.h>
#include <fmt/ostream.h>

#include <optional>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/elf/core_notes.h"
#include "tools/rawdump/elf/elf_core.h"
#include "tools/rawdump/image/dump_boot_firmware.h"

namespace {

// The dump boot's memory by type for the core's note, or why it has none.
std::optional<DumpBootFirmware> FirmwareNote(const CommandContext &Context, std::string &Missing) {
  const DumpBootTrailerRead Read = ReadDumpBootTrailer(Context.Image, Context.Location.Image);
  if (!Read.Trailer) {
    Missing = Read.Missing;
    return std::nullopt;
  }
  DumpBootFirmware Firmware = ClassifyDumpedMemory(Context.Image, Read.Trailer->Descriptors);
  if (Firmware.Ranges.size() > UINT32_MAX / ElfNoteDumpBootRangeSize) {
    Missing = fmt::format("{} typed ranges are more than one note holds", Firmware.Ranges.size());
    return std::nullopt;
  }
  return Firmware;
}

}  // namespace

void RunToElf(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  RequireValid(Image);
  std::string Missing;
  const std::optional<DumpBootFirmware> Firmware = FirmwareNote(Context, Missing);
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
