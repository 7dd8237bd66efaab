// qemu_dump_check: the host side of the real-firmware tests. Checks the image
// on a disk image's dump partition against what a scenario put into the
// machine, shows it, or lays an older image there beforehand.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "tests/qemu/checker/dump_image.h"
#include "tests/qemu/checker/expectations.h"
#include "tests/qemu/checker/older_image.h"
#include "tests/qemu/checker/trailer_check.h"

namespace {

struct PartitionOptions {
  std::string Disk;
  std::uint64_t Start = 0;
  std::uint64_t Size = 0;
};

void AddPartitionOptions(CLI::App *Command, PartitionOptions &Options) {
  Command->add_option("--disk", Options.Disk, "disk image")->required();
  Command->add_option("--start", Options.Start, "byte offset of the dump partition")->required();
  Command->add_option("--size", Options.Size, "bytes of the dump partition")->required();
}

int Fail(const std::string &Disk, const std::string &Message) {
  std::fprintf(stderr, "qemu_dump_check: '%s': %s\n", Disk.c_str(), Message.c_str());
  return 1;
}

void PrintSummary(const DumpImage &Image, bool WithSections) {
  const RawDumpHeader &Header = Image.Header;
  fmt::print("image: Version {:#x}, DumpSize {:#x} ({} MiB), OsData {:#018x}, {} sections\n",
             Unpacked(Header.Version), Unpacked(Header.DumpSize), Unpacked(Header.DumpSize) >> 20,
             Unpacked(Header.OsData), Unpacked(Header.SectionCount));
  for (std::size_t Index = 0; WithSections && Index < Image.Sections.size(); ++Index) {
    const RawDumpSection &Section = Image.Sections[Index];
    if (Section.Type == RawDumpSectionTypeMemoryRange) {
      fmt::print("  {:3} DDR  base {:#014x}  size {:#012x}  at offset {:#x}\n", Index,
                 Unpacked(Section.MemoryRange.Base), Unpacked(Section.Size),
                 Unpacked(Section.Offset));
    } else {
      fmt::print("  {:3} CPU  {} records of {} bytes  at offset {:#x}\n", Index,
                 Unpacked(Section.ProcessorContext.ContextCount), RawDumpContextRecordSize,
                 Unpacked(Section.Offset));
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"Checks raw dump images left by the QEMU scenarios"};
  App.require_subcommand(1);
  PartitionOptions Partition;
  DumpExpectations Expected;

  CLI::App *Check = App.add_subcommand("check", "a complete image that meets the expectations");
  AddPartitionOptions(Check, Partition);
  Check->add_flag("--os-data", Expected.OsData, "OsData is the value the harness left");
  Check->add_option("--context-records", Expected.ContextRecords, "the context the harness left");
  Check->add_option("--context-count", Expected.ContextCount, "records in the context");
  Check->add_option("--page", Expected.KnownPages, "physical address of a page the probe filled");
  Check->add_flag("--first-range-at-zero", Expected.FirstRangeAtZero);
  Check->add_option("--range-larger-than", Expected.RangeLargerThan, "bytes");
  Check->add_option("--memory-bytes", Expected.MemoryBytes, "dumpable bytes of the memory map");
  bool Trailer = false;
  Check->add_flag("--trailer", Trailer, "a valid trailer whose map is the image's ranges");

  CLI::App *Show = App.add_subcommand("show", "header and sections of a complete image");
  AddPartitionOptions(Show, Partition);
  CLI::App *NoHeader =
      App.add_subcommand("no-header", "succeeds when offset 0 holds no valid image");
  AddPartitionOptions(NoHeader, Partition);
  CLI::App *WriteOlder = App.add_subcommand("write-older", "lays a small valid image at offset 0");
  AddPartitionOptions(WriteOlder, Partition);
  CLI11_PARSE(App, argc, argv);

  PartitionFile File(Partition.Disk, Partition.Start, Partition.Size);
  if (!File.IsOpen()) {
    return Fail(Partition.Disk, "cannot be opened");
  }
  if (WriteOlder->parsed()) {
    return File.WriteAt(0, MakeOlderImage()) ? 0 : Fail(Partition.Disk, "write failed");
  }
  auto Image = ReadDumpImage(File);
  if (NoHeader->parsed()) {
    if (std::holds_alternative<DumpImage>(Image)) {
      return Fail(Partition.Disk, "a valid image is still at offset 0");
    }
    fmt::print("no valid image: {}\n", std::get<std::string>(Image));
    return 0;
  }
  if (auto *Error = std::get_if<std::string>(&Image)) {
    return Fail(Partition.Disk, *Error);
  }
  const DumpImage &Dump = std::get<DumpImage>(Image);
  PrintSummary(Dump, Show->parsed());
  if (Check->parsed()) {
    if (std::string Miss = CheckExpectations(File, Dump, Expected); !Miss.empty()) {
      return Fail(Partition.Disk, Miss);
    }
    if (Trailer) {
      std::string Summary;
      if (std::string Miss = CheckTrailer(File, Dump, &Summary); !Miss.empty()) {
        return Fail(Partition.Disk, Miss);
      }
      fmt::print("{}\n", Summary);
    }
    fmt::print("image meets every expectation\n");
  }
  return 0;
}
