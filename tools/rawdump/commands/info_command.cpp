// info: the header and the section table, as text or as JSON. An image that
// breaks a rule is shown as far as it holds, then the rule is reported.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/common/size_text.h"
#include "tools/rawdump/report/cpu_listing.h"
#include "tools/rawdump/report/dump_boot_report.h"
#include "tools/rawdump/report/json_report.h"
#include "tools/rawdump/report/linux_report.h"

namespace {

std::string SourceText(const ImageContext &Context) {
  const auto &Partition = Context.Location.Partition;
  const ByteView &Image = Context.Location.Image;
  if (Partition) {
    return fmt::format("'{}', GPT partition {} (LBA {} to {}, {}-byte blocks, disk offset {:#x})",
                       Context.ImagePath, Partition->Number, Partition->FirstLba,
                       Partition->LastLba, Partition->BlockSize, Image.Start());
  }
  if (Image.Start() != 0) {
    return fmt::format("'{}' from disk offset {:#x} ({:#x} bytes)", Context.ImagePath,
                       Image.Start(), Image.Size());
  }
  return fmt::format("'{}' ({:#x} bytes)", Context.ImagePath, Image.Size());
}

// info reads records, not memory: the dump is searched for a VMCOREINFO only when asked.
VmcoreInfoChoice ChooseKernel(const InfoOptions &Options, const ImageContext &Context) {
  VmcoreInfoSources Sources = Options.VmcoreInfo;
  Sources.Dump = Options.SearchDump ? VmcoreInfoSources::DumpSearch::Read
                                    : VmcoreInfoSources::DumpSearch::Skip;
  return ChooseVmcoreInfo(Context.Image, Context.Location.Image, Sources);
}

std::string Totals(const DumpImage &Image) {
  return fmt::format("{}: {} pages ({:#x} bytes); {}; {:#x} bytes in all",
                     Counted(Image.Ranges.size(), "memory range"),
                     Image.MemoryBytes() / RawDumpPageSize, Image.MemoryBytes(),
                     Image.Context ? Counted(Image.Context->ContextCount, "context record")
                                   : std::string("no processor context"),
                     Image.Header->DumpSize);
}

void PrintText(const InfoOptions &Options, const ImageContext &Context) {
  std::ostream &Out = Context.Output.Out;
  const DumpImage &Image = Context.Image;
  const DumpHeader &Header = *Image.Header;
  fmt::print(Out, "Input         {}\n", SourceText(Context));
  fmt::print(Out, "Signature     Raw_Dmp!\n");
  fmt::print(Out, "Version       {:#x}\n", Header.Version);
  fmt::print(Out, "Flags         {:#x}\n", Header.Flags);
  fmt::print(Out, "OsData        {:#x}\n", Header.OsData);
  fmt::print(Out, "Mode          {}\n", Header.Mode);
  fmt::print(Out, "DumpSize      {:#x} ({} bytes)\n", Header.DumpSize, Header.DumpSize);
  fmt::print(Out, "SectionCount  {}\n", Header.SectionCount);
  if (Image.SectionsRead() == 0) {
    return;
  }
  constexpr auto Row = "{:<6} {:<8} {:<5} {:<18} {:>8} {:>14} {:>14} {:>8}\n";
  fmt::print(Out, "\n");
  fmt::print(Out, Row, "Index", "Type", "Name", "Base", "Pages", "Size", "Offset", "Contexts");
  for (uint32_t Index = 0; Index < Image.Ranges.size(); ++Index) {
    const MemoryRange &Range = Image.Ranges[Index];
    fmt::print(Out, Row, Index, "memory", RawDumpMemoryRangeName,
               fmt::format("{:#018x}", Range.Base), Range.Size / RawDumpPageSize,
               fmt::format("{:#x}", Range.Size), fmt::format("{:#x}", Range.Offset), "-");
  }
  if (const auto &Cpu = Image.Context) {
    fmt::print(Out, Row, Cpu->Index, "context", RawDumpProcessorContextName, "-", "-",
               fmt::format("{:#x}", Cpu->Size), fmt::format("{:#x}", Cpu->Offset),
               Cpu->ContextCount);
  }
  if (Image.Valid()) {
    fmt::print(Out, "\n{}\n", Totals(Image));
    PrintDumpBootFirmware(Out, Image, ReadDumpBootTrailer(Image, Context.Location.Image));
    PrintCpuTable(Out, Image, Context.Location.Image);
    PrintLinuxKernel(Out, ChooseKernel(Options, Context), Image, Context.Location.Image);
  }
}

void PrintJson(const InfoOptions &Options, const ImageContext &Context) {
  const DumpImage &Image = Context.Image;
  JsonObjectWriter Writer(Context.Output.Out);
  WriteInputMembers(Writer, Context.ImagePath, &Context.Location);
  Writer.Member("Header", HeaderJson(Image));
  Writer.BeginArray("Sections");
  for (uint32_t Index = 0; Index < Image.Ranges.size(); ++Index) {
    const MemoryRange &Range = Image.Ranges[Index];
    Writer.Element({{"Index", Index},
                    {"Type", RawDumpSectionTypeMemoryRange},
                    {"Name", RawDumpMemoryRangeName},
                    {"Offset", HexText(Range.Offset)},
                    {"Size", HexText(Range.Size)},
                    {"Base", HexText(Range.Base)},
                    {"Pages", Range.Size / RawDumpPageSize}});
  }
  if (const auto &Cpu = Image.Context) {
    Writer.Element({{"Index", Cpu->Index},
                    {"Type", RawDumpSectionTypeProcessorContext},
                    {"Name", RawDumpProcessorContextName},
                    {"Offset", HexText(Cpu->Offset)},
                    {"Size", HexText(Cpu->Size)},
                    {"ArchitectureCode", Cpu->ArchitectureCode},
                    {"ContextCount", Cpu->ContextCount}});
  }
  Writer.EndArray();
  Writer.Member("Totals", TotalsJson(Image));
  // Records are decoded only where the table holds.
  Writer.Member("Cpus", Image.Valid() ? CpuJson(Image, Context.Location.Image)
                                      : nlohmann::ordered_json::array());
  Writer.Member("DumpBootFirmware",
                Image.Valid() ? DumpBootFirmwareJson(
                                    Image, ReadDumpBootTrailer(Image, Context.Location.Image))
                              : nullptr);
  Writer.Member("Linux", Image.Valid() ? LinuxKernelJson(ChooseKernel(Options, Context), Image,
                                                         Context.Location.Image)
                                       : nlohmann::ordered_json(nullptr));
  WriteValidity(Writer, Image, Context.Location);
  Writer.Close();
}

}  // namespace

void RunInfo(const InfoOptions &Options, const ImageContext &Context) {
  if (Options.Json) {
    PrintJson(Options, Context);
  } else if (Context.Image.Header) {
    PrintText(Options, Context);
  }
  RequireValid(Context.Image);
}
