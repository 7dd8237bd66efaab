#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/elf/elf_core.h"

namespace {

// Which VMCOREINFO the core carries, and why the sources before it were not taken.
void ReportVmcoreInfoChoice(const CommandContext &Context, const VmcoreInfoChoice &Choice) {
  const auto Say = [&Context](std::string_view Message) {
    ReportError(Context.Output.Err, Context.Settings.ImagePath, Message);
  };
  if (!Choice.Info) {
    Say(fmt::format("no VMCOREINFO, so the core is no Linux vmcore: {}",
                    fmt::join(Choice.Refused, "; ")));
    return;
  }
  for (const std::string &Refusal : Choice.Refused) {
    Say(fmt::format("VMCOREINFO: refused {}", Refusal));
  }
  Say(fmt::format("VMCOREINFO of Linux {} from {} ({})", Choice.Info->OsRelease, Choice.Source,
                  Choice.Check.Result == MemoryMatch::Matches
                      ? Choice.Check.Detail
                      : "not checked against memory: " + Choice.Check.Detail));
}

}  // namespace

void RunToElf(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  RequireValid(Image);
  const std::string &Path = Context.Settings.CorePath;
  OutputFile Core(Path, Context.Input, Context.Output.OutDescriptor);
  const VmcoreInfoChoice Kernel =
      ChooseVmcoreInfo(Image, Context.Location.Image, Context.Settings.VmcoreInfo);
  ReportVmcoreInfoChoice(Context, Kernel);
  {
    Progress Meter(Context.Output.ShowProgress ? &Context.Output.Err : nullptr, "to-elf",
                   Image.MemoryBytes());
    WriteElfCore(Image, Context.Location.Image, Core, Meter, Kernel.Info ? &*Kernel.Info : nullptr);
  }
  const uint64_t Size = Core.Position();
  Core.Commit();
  fmt::print(Context.Output.Err, "rawdump: '{}': ELF core of {} memory ranges{}, {:#x} bytes\n",
             Path == "-" ? "stdout" : Path, Image.Ranges.size(),
             Kernel.Info ? ", a Linux vmcore" : "", Size);
}
