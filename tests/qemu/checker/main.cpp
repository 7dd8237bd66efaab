// qemu_dump_check: the host side of the real-firmware tests. Checks the image
// on a disk image's dump partition against what a scenario put into the
// machine, shows it, or lays an older image there beforehand.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "tests/qemu/checker/expectations.h"
#include "tests/qemu/checker/older_image.h"
#include "tests/qemu/checker/trailer_check.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/image/dump_image.h"

namespace {

// One instance serves all four subcommands, which works because a run accepts exactly one of them.
struct PartitionOptions {
  std::string Disk;
  std::uint64_t Start = 0;
  std::uint64_t Size = 0;
};

// All three options are required, so the zero defaults do not reach CheckPartition after a
// successful parse.
void AddPartitionOptions(CLI::App *Command, PartitionOptions &Options) {
  Command->add_option("--disk", Options.Disk, "disk image")->required();
  Command->add_option("--start", Options.Start, "byte offset of the dump partition")->required();
  Command->add_option("--size", Options.Size, "bytes of the dump partition")->required();
}

// Returns the exit status, so a caller can report and leave in one statement.
int Fail(const std::string &Disk, const std::string &Message) {
  std::fprintf(stderr, "qemu_dump_check: '%s': %s\n", Disk.c_str(), Message.c_str());
  return 1;
}

// Dereferences Image.Header, so the caller must have established that the image is valid. The MiB
// figure is rounded down: 0x18000000 bytes shift to 384, and anything below 0x100000 shows as 0.
void PrintSummary(const DumpImage &Image, bool WithSections) {
  const DumpHeader &Header = *Image.Header;
  fmt::print("image: Version {:#x}, DumpSize {:#x} ({} MiB), OsData {:#018x}, {} sections\n",
             Header.Version, Header.DumpSize, Header.DumpSize >> 20, Header.OsData,
             Header.SectionCount);
  // Range numbers equal section numbers because the ranges come first in the table; the context
  // carries its own index.
  for (std::size_t Index = 0; WithSections && Index < Image.Ranges.size(); ++Index) {
    const MemoryRange &Range = Image.Ranges[Index];
    fmt::print("  {:3} DDR  base {:#014x}  size {:#012x}  at offset {:#x}\n", Index, Range.Base,
               Range.Size, Range.Offset);
  }
  if (WithSections && Image.Context) {
    fmt::print("  {:3} CPU  {} records of {} bytes  at offset {:#x}\n", Image.Context->Index,
               Image.Context->ContextCount, RawDumpContextRecordSize, Image.Context->Offset);
  }
}

// Runs the one subcommand that was parsed and returns the exit status. write-older leaves before
// any image is read, no-header before validity is demanded, and check and show share the rest.
int CheckPartition(const PartitionOptions &Partition, CLI::App *Check, CLI::App *Show,
                   CLI::App *NoHeader, CLI::App *WriteOlder, const DumpExpectations &Expected,
                   bool Trailer) {
  // The disk is opened for writing just for write-older, so the inspecting commands cannot alter
  // the image they judge.
  FileSource Disk(Partition.Disk, WriteOlder->parsed() ? FileSource::Access::ReadWrite
                                                       : FileSource::Access::ReadOnly);
  const std::optional<ByteView> View = ByteView(Disk).Slice(Partition.Start, Partition.Size);
  if (!View) {
    return Fail(Partition.Disk, "the partition lies beyond the disk's end");
  }
  if (WriteOlder->parsed()) {
    const std::vector<std::uint8_t> Older = MakeOlderImage();
    // Tested before the write, which goes to the disk rather than through the view and could
    // otherwise run into whatever follows the partition.
    if (Older.size() > View->Size()) {
      return Fail(Partition.Disk, "the older image does not fit the partition");
    }
    Disk.Write(View->Start(), Older);
    // Sync comes before success is reported, since the next user of the disk image is another
    // process.
    Disk.Sync();
    return 0;
  }
  const DumpImage Image = ReadDumpImage(*View);
  // Here the usual result is reversed: a valid image is the failure, and the problem that makes it
  // invalid is printed as the reason for success.
  if (NoHeader->parsed()) {
    if (Image.Valid()) {
      return Fail(Partition.Disk, "a valid image is still at offset 0");
    }
    fmt::print("no valid image: {}\n", Image.Problem->Message);
    return 0;
  }
  if (!Image.Valid()) {
    return Fail(Partition.Disk, Image.Problem->Message);
  }
  // Printed before the expectations are compared, so a failed check still shows which image was
  // found. Just show lists the sections.
  PrintSummary(Image, Show->parsed());
  if (Check->parsed()) {
    if (std::string Miss = CheckExpectations(*View, Image, Expected); !Miss.empty()) {
      return Fail(Partition.Disk, Miss);
    }
    if (Trailer) {
      std::string Summary;
      // Summary is filled by CheckTrailer and printed only when there is no miss.
      if (std::string Miss = CheckTrailer(*View, Image, &Summary); !Miss.empty()) {
        return Fail(Partition.Disk, Miss);
      }
      fmt::print("{}\n", Summary);
    }
    fmt::print("image meets every expectation\n");
  }
  return 0;
}

// Partition, Expected and Trailer are bound by reference and filled during the parse, so they must
// outlive it. Options left out keep their defaults, which for the expectations mean "not checked".
int CheckMain(int argc, char **argv) {
  CLI::App App{"Checks raw dump images left by the QEMU scenarios"};
  App.require_subcommand(1);
  PartitionOptions Partition;
  DumpExpectations Expected;

  CLI::App *Check = App.add_subcommand("check", "a complete image that meets the expectations");
  AddPartitionOptions(Check, Partition);
  Check->add_flag("--os-data", Expected.OsData, "OsData is the value the harness left");
  Check->add_option("--context-records", Expected.ContextRecords, "the context the harness left");
  Check->add_option("--context-count", Expected.ContextCount, "records in the context");
  // The target is a vector, so several pages can be given in one run.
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
  // This macro returns from CheckMain with the library's exit code on a parse error or a help
  // request, so the code below runs only with complete options.
  CLI11_PARSE(App, argc, argv);

  try {
    // Errors of this type are caught here, where the disk's name is still known for the message;
    // other exceptions go on to main.
    return CheckPartition(Partition, Check, Show, NoHeader, WriteOlder, Expected, Trailer);
  } catch (const RawdumpError &Error) {
    return Fail(Partition.Disk, Error.what());
  }
}

}  // namespace

// The last catch turns an exception that CheckMain lets through into a message and status 1
// instead of an abort, so a calling script sees an ordinary failure.
int main(int argc, char **argv) {
  try {
    return CheckMain(argc, argv);
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "qemu_dump_check: %s\n", Error.what());
    return 1;
  }
}
