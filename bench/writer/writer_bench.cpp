// The dump writer's cost over the bare writes: WriteRawDump through the fake
// firmware into a file-backed partition, against a plain loop of the same
// writes to the same file, alternating in one run, on two devices:
// - the file itself, where the plain loop writes the host pages alone;
// - a block device over the file, where a write covering part of a block
//   costs a read-modify-write, charged a fixed device time; the plain loop
//   there writes the header and section table in one write, then the pages,
//   as a device's own limit would have it.
// The file is rewritten in place, as a partition is, so neither side pays
// for growing it; each run is synced, untimed, so runs do not share
// writeback; a first, uncounted round lays the file out. The memory map
// splits its largest range into many adjacent descriptors, as OVMF's does:
// one section record each, while the data goes out as one run.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "crashdump/raw_dump_writer.h"
#include "format/offline_dump_variables.h"
#include "format/raw_dump_format.h"
#include "tests/fake_firmware/block_device_storage.h"
#include "tests/fake_firmware/disk_storage.h"
#include "tests/fake_firmware/fake_disk.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/scoped_firmware_pointers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t Page = 4096;

struct Config {
  double Gib = 5;
  unsigned Rounds = 3;
  std::string Directory = std::filesystem::temp_directory_path().string();
  unsigned Descriptors = 120;
  uint32_t BlockSize = 512;
  double ReadModifyWriteMicroseconds = 100;
};

struct HostRange {
  EFI_PHYSICAL_ADDRESS Base;
  uint64_t Pages;
};

struct Run {
  double Seconds;  // measured, plus the device time charged
  size_t WriteCalls;
  uint64_t PartialBlocks;
};

// The partition: the file, or a block device over it.
struct Device {
  std::shared_ptr<FileStorage> File;
  std::shared_ptr<BlockDeviceStorage> Blocks;  // null: the file alone
  double ReadModifyWriteSeconds;

  std::shared_ptr<DiskStorage> Top() const {
    return Blocks ? std::shared_ptr<DiskStorage>(Blocks) : std::shared_ptr<DiskStorage>(File);
  }
  uint64_t PartialBlocks() const { return Blocks ? Blocks->Counted().PartialBlocks : 0; }
};

// Halves, quarters and so on of the total, a few small ranges, and an MMIO
// hole the dump leaves out. The largest is Descriptors adjacent descriptors.
std::vector<HostRange> AddRanges(FakeFirmware &Firmware, double Gib, unsigned Descriptors) {
  const auto Total = static_cast<uint64_t>(Gib * (1ULL << 30) / Page);
  std::vector<uint64_t> Sizes = {Total / 2, Total / 4, Total / 8, Total / 16, 17, 1};
  Sizes.push_back(Total - std::accumulate(Sizes.begin(), Sizes.end(), uint64_t{0}));
  std::vector<HostRange> Ranges;
  for (size_t Index = 0; Index < Sizes.size(); ++Index) {
    if (Index == 2) {
      Firmware.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 1);
    }
    auto Fill = [Index](UINT64 PageIndex, uint8_t *Bytes) {
      std::memset(Bytes, static_cast<int>(PageIndex * 7 + Index), Page);
    };
    std::vector<UINT64> Pieces(1, Sizes[Index]);
    if (Index == 0 && Descriptors > 1) {
      Pieces.assign(Descriptors, Sizes[Index] / Descriptors);
      Pieces.back() += Sizes[Index] % Descriptors;
    }
    const EFI_PHYSICAL_ADDRESS Base =
        Firmware.AddAdjacentHostRanges(EfiConventionalMemory, Pieces, Fill);
    Ranges.push_back({Base, Sizes[Index]});
  }
  return Ranges;
}

double SecondsSince(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

void Sync(int Descriptor) {
  if (::fdatasync(Descriptor) != 0) {
    throw std::system_error(errno, std::generic_category(), "fdatasync");
  }
}

Device OpenDevice(const std::string &Path, const Config &Options, bool Blocks) {
  auto File = std::make_shared<FileStorage>(Path, FileStorage::KeepContents{});
  auto Block = Blocks ? std::make_shared<BlockDeviceStorage>(File, Options.BlockSize) : nullptr;
  return {File, Block, Options.ReadModifyWriteMicroseconds * 1e-6};
}

Run RunWriter(FakeFirmware &Firmware, const Device &Target, uint64_t ImageSize,
              bool Console = true) {
  // Progress lines need a console; the fake's clock runs at 1 GiB/s, so a
  // line is due every 3 GiB.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Firmware.SystemTable()->ConOut;
  if (!Console) {
    Firmware.SystemTable()->ConOut = nullptr;
  }
  Firmware.SetWriteSpeed(uint64_t{1} << 30);
  // Whole blocks, as a partition has: the last one holds the image's end.
  FakeDisk Disk(Target.Top(), 0, (ImageSize + 511) / 512 * 512);
  EFI_HANDLE Partition = Disk.Install(Firmware);
  const auto Start = Clock::now();
  const EFI_STATUS Status = WriteRawDump(Partition);
  const double Seconds =
      SecondsSince(Start) + Target.PartialBlocks() * Target.ReadModifyWriteSeconds;
  Firmware.SystemTable()->ConOut = ConOut;
  Firmware.RemoveProtocol(Partition, EFI_BLOCK_IO_PROTOCOL_GUID);
  Firmware.RemoveProtocol(Partition, EFI_DISK_IO_PROTOCOL_GUID);
  if (Status != EFI_SUCCESS) {
    throw std::runtime_error(fmt::format("WriteRawDump returned {:#x}", Status));
  }
  RawDumpHeader Header;
  Target.File->Read(0, sizeof(Header), reinterpret_cast<uint8_t *>(&Header));
  if (Header.DumpSize != ImageSize) {
    throw std::runtime_error(
        fmt::format("DumpSize {} where {} was due", +Header.DumpSize, ImageSize));
  }
  Sync(Target.File->Descriptor());
  return {Seconds, Disk.Writes().size(), Target.PartialBlocks()};
}

// On the block device, the header and the table first, in one write of
// Table's bytes; then each range's pages in one write.
Run RunPlain(const std::vector<HostRange> &Ranges, const Device &Target,
             const std::vector<uint8_t> &Table) {
  const std::shared_ptr<DiskStorage> Storage = Target.Top();
  size_t Calls = 0;
  const auto Start = Clock::now();
  if (Target.Blocks) {
    Storage->Write(0, Table.size(), Table.data());
    ++Calls;
  }
  uint64_t Offset = Table.size();
  for (const HostRange &Range : Ranges) {
    Storage->Write(Offset, Range.Pages * Page, reinterpret_cast<const uint8_t *>(Range.Base));
    ++Calls;
    Offset += Range.Pages * Page;
  }
  const double Seconds =
      SecondsSince(Start) + Target.PartialBlocks() * Target.ReadModifyWriteSeconds;
  Sync(Target.File->Descriptor());
  return {Seconds, Calls, Target.PartialBlocks()};
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  const size_t Mid = Values.size() / 2;
  return Values.size() % 2 != 0 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
}

// Warm-up, then Rounds alternating runs of each side on one kind of device.
void Compare(FakeFirmware &Firmware, const Config &Options, const std::string &Path, bool Blocks,
             const std::vector<HostRange> &Ranges, uint64_t ImageSize, uint64_t DataOffset,
             uint64_t MemoryBytes) {
  const std::vector<uint8_t> Table(DataOffset, 0);
  auto Writer = [&] { return RunWriter(Firmware, OpenDevice(Path, Options, Blocks), ImageSize); };
  auto Plain = [&] { return RunPlain(Ranges, OpenDevice(Path, Options, Blocks), Table); };
  if (Blocks) {
    fmt::print("block device: {}-byte blocks, {:.0f} us charged per read-modify-write\n",
               Options.BlockSize, Options.ReadModifyWriteMicroseconds);
  } else {
    fmt::print("file: the scratch file itself\n");
  }
  Run LastWriter = Writer();
  Run LastPlain = Plain();
  fmt::print("  warm-up: writer {:.3f} s, plain {:.3f} s, not counted\n", LastWriter.Seconds,
             LastPlain.Seconds);
  std::vector<double> WriterTimes, PlainTimes;
  for (unsigned Round = 0; Round < Options.Rounds; ++Round) {
    // Whichever runs first in a round may meet the stall the previous sync
    // left: alternate, and summarise each side on its own.
    if (Round % 2 == 0) {
      LastWriter = Writer();
      LastPlain = Plain();
    } else {
      LastPlain = Plain();
      LastWriter = Writer();
    }
    WriterTimes.push_back(LastWriter.Seconds);
    PlainTimes.push_back(LastPlain.Seconds);
    fmt::print("  round {}: writer {:.3f} s ({:.2f} GiB/s), plain {:.3f} s\n", Round + 1,
               LastWriter.Seconds, MemoryBytes / LastWriter.Seconds / (1ULL << 30),
               LastPlain.Seconds);
  }
  fmt::print("  writer/plain: {:.3f} (median over median), best over best {:.3f}\n",
             Median(WriterTimes) / Median(PlainTimes),
             *std::min_element(WriterTimes.begin(), WriterTimes.end()) /
                 *std::min_element(PlainTimes.begin(), PlainTimes.end()));
  fmt::print(
      "  per dump: writer {} writes, {} partial blocks; plain {} writes, {} partial blocks\n",
      LastWriter.WriteCalls, LastWriter.PartialBlocks, LastPlain.WriteCalls,
      LastPlain.PartialBlocks);
}

// The writer with its progress lines (a console) against the writer without
// (none), alternating: what the progress costs.
void CompareProgress(FakeFirmware &Firmware, const Config &Options, const std::string &Path,
                     uint64_t ImageSize) {
  auto With = [&] { return RunWriter(Firmware, OpenDevice(Path, Options, false), ImageSize); };
  auto Without = [&] {
    return RunWriter(Firmware, OpenDevice(Path, Options, false), ImageSize, false);
  };
  fmt::print("progress: the writer with a console against the writer without, on the file\n");
  With();
  Without();
  std::vector<double> WithTimes, WithoutTimes;
  for (unsigned Round = 0; Round < Options.Rounds; ++Round) {
    if (Round % 2 == 0) {
      WithTimes.push_back(With().Seconds);
      WithoutTimes.push_back(Without().Seconds);
    } else {
      WithoutTimes.push_back(Without().Seconds);
      WithTimes.push_back(With().Seconds);
    }
    fmt::print("  round {}: with progress {:.3f} s, without {:.3f} s\n", Round + 1,
               WithTimes.back(), WithoutTimes.back());
  }
  fmt::print("  with/without: {:.3f} (median over median), best over best {:.3f}\n",
             Median(WithTimes) / Median(WithoutTimes),
             *std::min_element(WithTimes.begin(), WithTimes.end()) /
                 *std::min_element(WithoutTimes.begin(), WithoutTimes.end()));
  fmt::print("  lines shown: {}\n",
             std::count(Firmware.ConsoleText().begin(), Firmware.ConsoleText().end(), u'\n'));
}

int Bench(const Config &Options) {
  FakeFirmware Firmware;
  ScopedFirmwarePointers Pointers(Firmware);
  const std::vector<HostRange> Ranges = AddRanges(Firmware, Options.Gib, Options.Descriptors);
  std::vector<uint8_t> Context(RawDumpContextRecordsOffset + RawDumpContextRecordSize, 0x42);
  Context[0] = 1;
  Context[1] = Context[2] = Context[3] = 0;
  Firmware.PutVariable(OfflineCpuContextName, OfflineDumpVendorGuid, Context);

  uint64_t MemoryBytes = 0;
  for (const HostRange &Range : Ranges) {
    MemoryBytes += Range.Pages * Page;
  }
  // Every descriptor but the MMIO hole has a record, and the context one more.
  const auto Sections = static_cast<UINT32>(Firmware.DescriptorCount());
  const uint64_t DataOffset = RawDumpFirstDataOffset(Sections);
  const uint64_t ImageSize = DataOffset + MemoryBytes + RawDumpContextRecordSize;

  const std::string Path =
      (std::filesystem::path(Options.Directory) / fmt::format("writer_bench.{}.img", ::getpid()))
          .string();
  struct Remover {
    std::string Path;
    ~Remover() {
      std::error_code Ignored;
      std::filesystem::remove(Path, Ignored);
    }
  } Scratch{Path};

  fmt::print(
      "{:.2f} GiB of host pages in {} ranges, {} section records, {} rounds, scratch file "
      "in {}\n",
      MemoryBytes / double(1ULL << 30), Ranges.size(), Sections, Options.Rounds, Options.Directory);
  for (bool Blocks : {false, true}) {
    Compare(Firmware, Options, Path, Blocks, Ranges, ImageSize, DataOffset, MemoryBytes);
  }
  CompareProgress(Firmware, Options, Path, ImageSize);
  return 0;
}

int BenchMain(int argc, char **argv) {
  Config Options;
  CLI::App App{"Dump writer against plain writes of the same memory, on a file and a block device"};
  App.add_option("--gib", Options.Gib, "GiB of host pages to dump")->check(CLI::PositiveNumber);
  App.add_option("--rounds", Options.Rounds, "Writer and plain runs, alternating")
      ->check(CLI::Range(1u, 100u));
  App.add_option("--dir", Options.Directory, "Where the scratch file goes")
      ->check(CLI::ExistingDirectory);
  App.add_option("--descriptors", Options.Descriptors,
                 "Adjacent descriptors the largest range is split into")
      ->check(CLI::Range(1u, 100000u));
  App.add_option("--block-size", Options.BlockSize, "The block device's block size")
      ->check(CLI::Range(1u, 1u << 20));
  App.add_option("--rmw-us", Options.ReadModifyWriteMicroseconds,
                 "Device time charged per read-modify-write of a partial block")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(App, argc, argv);
  return Bench(Options);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return BenchMain(argc, argv);
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "writer_bench: %s\n", Error.what());
    return 1;
  }
}
