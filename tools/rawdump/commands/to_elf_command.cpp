#include <fmt/format.h>
#include <fmt/ostream.h>

#include <optional>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/common/size_text.h"
#include "tools/rawdump/elf/dump_boot_note.h"
#include "tools/rawdump/elf/elf_core.h"

void RunToElf(const ToElfOptions &Options, const ImageContext &Context) {
  const DumpImage &Image = Context.Image;
  RequireValid(Image);
  const std::string &Path = Options.CorePath;
  const ByteView &View = Context.Location.Image;
  OutputFile Core(Path, Context.Input, Context.Output.OutDescriptor);
  VmcoreInfoSources Sources = Options.VmcoreInfo;
  // Into a file, the copy itself looks for the kernel's copy of VMCOREINFO
  // in the dump: the memory is read once, and again only for a core that
  // must be written anew with the copy it found.
  const bool FindWhileCopying =
      Sources.Dump == VmcoreInfoSources::DumpSearch::Read && Core.KeepsHoles();
  if (FindWhileCopying) {
    Sources.Dump = VmcoreInfoSources::DumpSearch::Caller;
  }
  VmcoreInfoChoice Kernel = ChooseVmcoreInfo(Image, View, Sources);
  const std::optional<DumpBootFirmware> Firmware = DumpBootNoteOf(Image, View);
  const auto Write = [&](const CopyWatch &Watch) {
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "to-elf",
                   Image.MemoryBytes());
    WriteElfCore(Image, View, Core, Meter, Kernel.Info ? &*Kernel.Info : nullptr,
                 Firmware ? &*Firmware : nullptr, Watch);
  };
  if (FindWhileCopying && !Kernel.Info) {
    DumpCopyFinder Finder(Image, View);
    Write([&](uint64_t Offset, std::span<const uint8_t> Bytes) { Finder.Look(Offset, Bytes); });
    TakeDumpCopy(Kernel, Image, View, Finder.Pages());
    if (Kernel.Info) {
      Core.Rewind();
      Write({});
    }
  } else {
    Write({});
  }
  for (const std::string &Message : ChoiceMessages(Kernel)) {
    ReportError(Context.Output.Err, Context.ImagePath, Message);
  }
  const uint64_t Size = Core.Position();
  Core.Commit();
  fmt::print(Context.Output.Err, "rawdump: '{}': ELF core of {}{}, {:#x} bytes\n",
             Path == "-" ? "stdout" : Path, Counted(Image.Ranges.size(), "memory range"),
             Kernel.Info ? ", a Linux vmcore" : "", Size);
}
