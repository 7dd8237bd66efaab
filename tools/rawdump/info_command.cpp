// info: the header and the section table, as text or as JSON. An image that
// breaks a rule is shown as far as it holds, then the rule is reported.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <nlohmann/json.hpp>

#include "tools/rawdump/commands.h"
#include "tools/rawdump/cpu_listing.h"

namespace {

// Whatever is not a memory range is called context here; the JSON gives the Type number itself.
const char *TypeName(const DumpSection &Section) {
  return Section.IsMemoryRange() ? "memory" : "context";
}

// Without a partition, the size shown is that of the located image view, which need not be the
// size of the whole input. With one, the block size is given along with the LBAs, as they cannot
// be turned into byte offsets without it.
std::string SourceText(const CommandContext &Context) {
  const auto &Partition = Context.Location.Partition;
  if (!Partition) {
    return fmt::format("'{}' ({:#x} bytes)", Context.Settings.ImagePath,
                       Context.Location.Image.Size());
  }
  return fmt::format("'{}', GPT partition {} (LBA {} to {}, {}-byte blocks)",
                     Context.Settings.ImagePath, Partition->Number, Partition->FirstLba,
                     Partition->LastLba, Partition->BlockSize);
}

// Called only for a valid image, so the DumpSize at the end comes from a header that has passed
// the checks. A missing context section is put in words here, where the JSON gives 0 records.
std::string Totals(const DumpImage &Image) {
  const DumpSection *Cpu = Image.Context();
  return fmt::format("{} memory ranges: {} pages ({:#x} bytes); {}; {:#x} bytes in all",
                     Image.MemoryRangeCount(), Image.MemoryBytes() / RawDumpPageSize,
                     Image.MemoryBytes(),
                     Cpu ? fmt::format("{} context records", Cpu->ContextCount)
                         : std::string("no processor context"),
                     Image.Header->DumpSize);
}

// Needs Image.Header to be set, which RunInfo checks first. The parts come in order of how much
// they rely on: the header fields, then the sections that were read, then totals and processors
// for a valid image alone.
void PrintText(const CommandContext &Context) {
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
  // A header can be present with no sections read; the column titles would then stand over
  // nothing.
  if (Image.Sections.empty()) {
    return;
  }
  fmt::print(Out, "\n{:<6} {:<8} {:<5} {:<18} {:>8} {:>14} {:>14} {:>8}\n", "Index", "Type", "Name",
             "Base", "Pages", "Size", "Offset", "Contexts");
  for (const DumpSection &Section : Image.Sections) {
    const bool Memory = Section.IsMemoryRange();
    // Cells that depend on the section's kind are made into text first, so that a number and "-"
    // share one column format. A base takes 18 characters, "0x" and 16 digits, as in
    // 0x0000000000001000, which is the width of its column.
    fmt::print(Out, "{:<6} {:<8} {:<5} {:<18} {:>8} {:>14} {:>14} {:>8}\n", Section.Index,
               TypeName(Section), PrintableName(Section.Name),
               Memory ? fmt::format("{:#018x}", Section.Base) : "-",
               Memory ? fmt::to_string(Section.Size / RawDumpPageSize) : "-",
               fmt::format("{:#x}", Section.Size), fmt::format("{:#x}", Section.Offset),
               Memory ? "-" : fmt::to_string(Section.ContextCount));
  }
  // An image that breaks a rule stops after the rows above; RunInfo reports the rule afterwards.
  if (Image.Valid()) {
    fmt::print(Out, "\n{}\n", Totals(Image));
    PrintCpuTable(Out, Image, Context.Location.Image);
  }
}

// Keys appear in the order they are added here, since ordered_json keeps insertion order. Numbers
// are written as JSON numbers, in decimal, unlike the hex of the text form. Like PrintText, this
// needs Image.Header to be set.
void PrintJson(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  const DumpHeader &Header = *Image.Header;
  nlohmann::ordered_json Json;
  Json["Image"] = Context.Settings.ImagePath;
  if (const auto &Partition = Context.Location.Partition) {
    Json["Partition"] = {{"Number", Partition->Number},
                         {"BlockSize", Partition->BlockSize},
                         {"FirstLba", Partition->FirstLba},
                         {"LastLba", Partition->LastLba}};
  } else {
    // The key is written even without a partition, so a reader can test for null and need not test
    // for absence.
    Json["Partition"] = nullptr;
  }
  Json["Header"] = {{"Signature", "Raw_Dmp!"},
                    {"Version", Header.Version},
                    {"Flags", Header.Flags},
                    {"OsData", Header.OsData},
                    {"Reserved1", Header.Reserved1},
                    {"Mode", Header.Mode},
                    {"DumpSize", Header.DumpSize},
                    {"Reserved2", Header.Reserved2},
                    {"SectionCount", Header.SectionCount}};
  // ordered_json holds its members in a vector, so adding a key to Json may move them and leave
  // this reference dangling. It must not be used once "Totals" is added below.
  auto &Sections = Json["Sections"] = nlohmann::ordered_json::array();
  for (const DumpSection &Section : Image.Sections) {
    nlohmann::ordered_json Entry = {{"Index", Section.Index},
                                    {"Type", Section.Type},
                                    {"Name", PrintableName(Section.Name)},
                                    {"Offset", Section.Offset},
                                    {"Size", Section.Size}};
    // The two kinds carry different keys: a memory range has no ContextCount, and a context
    // section has no Base or Pages.
    if (Section.IsMemoryRange()) {
      Entry["Base"] = Section.Base;
      Entry["Pages"] = Section.Size / RawDumpPageSize;
    } else {
      Entry["ArchitectureCode"] = Section.ArchitectureCode;
      Entry["ContextCount"] = Section.ContextCount;
    }
    Sections.push_back(std::move(Entry));
  }
  const DumpSection *Cpu = Image.Context();
  Json["Totals"] = {{"MemoryRanges", Image.MemoryRangeCount()},
                    {"MemoryBytes", Image.MemoryBytes()},
                    {"ContextRecords", Cpu ? Cpu->ContextCount : 0}};
  // Records are decoded only where the table holds.
  Json["Cpus"] =
      Image.Valid() ? CpuJson(Image, Context.Location.Image) : nlohmann::ordered_json::array();
  Json["Valid"] = Image.Valid();
  // "Problem" is present only when there is one, while "Valid" and an array for "Cpus" are always
  // written.
  if (Image.Problem) {
    Json["Problem"] = *Image.Problem;
  }
  Context.Output.Out << Json.dump(2) << '\n';
}

}  // namespace

// Prints before it validates, so that a broken image still shows what could be read and the
// failure comes last. With no header there is nothing to print, and RequireValid alone speaks.
void RunInfo(const CommandContext &Context) {
  if (Context.Image.Header) {
    if (Context.Settings.Json) {
      PrintJson(Context);
    } else {
      PrintText(Context);
    }
  }
  RequireValid(Context.Image);
}
