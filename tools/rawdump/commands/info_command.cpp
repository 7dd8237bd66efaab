// info: the header and the section table, as text or as JSON. An image that
// breaks a rule is shown as far as it holds, then the rule is reported.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/report/image_summary.h"
#include "tools/rawdump/report/json_report.h"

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
ImageSummary Summarize(const InfoOptions &Options, const ImageContext &Context) {
  VmcoreInfoSources Sources = Options.VmcoreInfo;
  Sources.Dump = Options.SearchDump ? VmcoreInfoSources::DumpSearch::Read
                                    : VmcoreInfoSources::DumpSearch::Skip;
  return SummarizeImage(Context.Image, Context.Location.Image, Sources);
}

void PrintText(const ImageSummary &Summary, const ImageContext &Context) {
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
  PrintImageSummary(Out, Summary);
}

void PrintJson(const ImageSummary &Summary, const ImageContext &Context) {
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
  WriteImageSummary(Writer, Summary);
  WriteValidity(Writer, Image, Context.Location);
  Writer.Close();
}

}  // namespace

void RunInfo(const InfoOptions &Options, const ImageContext &Context) {
  if (Options.Json) {
    PrintJson(Summarize(Options, Context), Context);
  } else if (Context.Image.Header) {
    PrintText(Summarize(Options, Context), Context);
  }
  RequireValid(Context.Image);
}
