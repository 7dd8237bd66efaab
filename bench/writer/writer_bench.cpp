// The dump writer's cost over the bare writes: WriteRawDump through the fake
// firmware into a file-backed partition, against a plain pwrite loop of the
// same host pages to the same file, alternating in one run. The file is
// rewritten in place, as a partition is, so neither side pays for growing it;
// each run is synced, untimed, so runs do not share writeback; a first,
// uncounted round lays the file out.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "crashdump/raw_dump_format.h"
#include "crashdump/raw_dump_writer.h"
#include "platform/offline_dump_variables.h"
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
};

struct HostRange {
  EFI_PHYSICAL_ADDRESS Base;
  uint64_t Pages;
};

struct Run {
  double Seconds;
  size_t WriteCalls;
};

// Halves, quarters and so on of the total, a few small ranges, and an MMIO
// hole the dump leaves out.
std::vector<HostRange> AddRanges(FakeFirmware &Firmware, double Gib) {
  const auto Total = static_cast<uint64_t>(Gib * (1ULL << 30) / Page);
  std::vector<uint64_t> Sizes = {Total / 2, Total / 4, Total / 8, Total / 16, 17, 1};
  Sizes.push_back(Total - std::accumulate(Sizes.begin(), Sizes.end(), uint64_t{0}));
  std::vector<HostRange> Ranges;
  for (size_t Index = 0; Index < Sizes.size(); ++Index) {
    if (Index == 2) {
      Firmware.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 1);
    }
    const EFI_PHYSICAL_ADDRESS Base = Firmware.AddHostRange(
        EfiConventionalMemory, Sizes[Index], [Index](UINT64 PageIndex, uint8_t *Bytes) {
          std::memset(Bytes, static_cast<int>(PageIndex * 7 + Index), Page);
        });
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

Run RunWriter(FakeFirmware &Firmware, const std::string &Path, uint64_t ImageSize) {
  auto Storage = std::make_shared<FileStorage>(Path, FileStorage::KeepContents{});
  FakeDisk Disk(Storage, 0, ImageSize);
  EFI_HANDLE Partition = Disk.Install(Firmware);
  const auto Start = Clock::now();
  const EFI_STATUS Status = WriteRawDump(Partition);
  const double Seconds = SecondsSince(Start);
  Firmware.RemoveProtocol(Partition, EFI_BLOCK_IO_PROTOCOL_GUID);
  Firmware.RemoveProtocol(Partition, EFI_DISK_IO_PROTOCOL_GUID);
  if (Status != EFI_SUCCESS) {
    throw std::runtime_error(fmt::format("WriteRawDump returned {:#x}", Status));
  }
  RawDumpHeader Header;
  Storage->Read(0, sizeof(Header), reinterpret_cast<uint8_t *>(&Header));
  if (Header.DumpSize != ImageSize) {
    throw std::runtime_error(
        fmt::format("DumpSize {} where {} was due", +Header.DumpSize, ImageSize));
  }
  Sync(Storage->Descriptor());
  return {Seconds, Disk.Writes().size()};
}

Run RunPlain(const std::vector<HostRange> &Ranges, const std::string &Path, uint64_t DataOffset) {
  const int Descriptor = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (Descriptor < 0) {
    throw std::system_error(errno, std::generic_category(), Path);
  }
  size_t Calls = 0;
  const auto Start = Clock::now();
  uint64_t Offset = DataOffset;
  for (const HostRange &Range : Ranges) {
    auto *Bytes = reinterpret_cast<const uint8_t *>(Range.Base);
    uint64_t Left = Range.Pages * Page;
    while (Left != 0) {
      const ssize_t Done = ::pwrite(Descriptor, Bytes, Left, static_cast<off_t>(Offset));
      ++Calls;
      if (Done <= 0) {
        ::close(Descriptor);
        throw std::system_error(errno, std::generic_category(), "pwrite");
      }
      Bytes += Done;
      Offset += Done;
      Left -= Done;
    }
  }
  const double Seconds = SecondsSince(Start);
  Sync(Descriptor);
  ::close(Descriptor);
  return {Seconds, Calls};
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  const size_t Mid = Values.size() / 2;
  return Values.size() % 2 != 0 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
}

int Bench(const Config &Options) {
  FakeFirmware Firmware;
  ScopedFirmwarePointers Pointers(Firmware);
  const std::vector<HostRange> Ranges = AddRanges(Firmware, Options.Gib);
  std::vector<uint8_t> Context(RawDumpContextRecordsOffset + RawDumpContextRecordSize, 0x42);
  Context[0] = 1;
  Context[1] = Context[2] = Context[3] = 0;
  Firmware.PutVariable(OfflineCpuContextName, OfflineDumpVendorGuid, Context);

  uint64_t MemoryBytes = 0;
  for (const HostRange &Range : Ranges) {
    MemoryBytes += Range.Pages * Page;
  }
  const auto Sections = static_cast<UINT32>(Ranges.size() + 1);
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

  fmt::print("{:.2f} GiB of host pages in {} ranges, {} rounds, scratch file in {}\n",
             MemoryBytes / double(1ULL << 30), Ranges.size(), Options.Rounds, Options.Directory);
  std::vector<double> WriterTimes, PlainTimes;
  Run Writer = RunWriter(Firmware, Path, ImageSize);
  Run Plain = RunPlain(Ranges, Path, DataOffset);
  fmt::print("warm-up: writer {:.3f} s, plain {:.3f} s, not counted\n", Writer.Seconds,
             Plain.Seconds);
  for (unsigned Round = 0; Round < Options.Rounds; ++Round) {
    // Whichever runs first in a round may meet the stall the previous sync
    // left: alternate, and summarise each side on its own.
    if (Round % 2 == 0) {
      Writer = RunWriter(Firmware, Path, ImageSize);
      Plain = RunPlain(Ranges, Path, DataOffset);
    } else {
      Plain = RunPlain(Ranges, Path, DataOffset);
      Writer = RunWriter(Firmware, Path, ImageSize);
    }
    WriterTimes.push_back(Writer.Seconds);
    PlainTimes.push_back(Plain.Seconds);
    fmt::print("round {}: writer {:.3f} s ({:.2f} GiB/s), plain {:.3f} s\n", Round + 1,
               Writer.Seconds, MemoryBytes / Writer.Seconds / (1ULL << 30), Plain.Seconds);
  }
  fmt::print("writer/plain: {:.3f} (median over median), best over best {:.3f}\n",
             Median(WriterTimes) / Median(PlainTimes),
             *std::min_element(WriterTimes.begin(), WriterTimes.end()) /
                 *std::min_element(PlainTimes.begin(), PlainTimes.end()));
  fmt::print("write calls per dump: writer {} WriteDisk, plain {} pwrite\n", Writer.WriteCalls,
             Plain.WriteCalls);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Config Options;
  CLI::App App{"Dump writer against plain pwrite of the same memory"};
  App.add_option("--gib", Options.Gib, "GiB of host pages to dump")->check(CLI::PositiveNumber);
  App.add_option("--rounds", Options.Rounds, "Writer and plain runs, alternating")
      ->check(CLI::Range(1u, 100u));
  App.add_option("--dir", Options.Directory, "Where the scratch file goes")
      ->check(CLI::ExistingDirectory);
  CLI11_PARSE(App, argc, argv);
  try {
    return Bench(Options);
  } catch (const std::exception &Error) {
    fmt::print(stderr, "writer_bench: {}\n", Error.what());
    return 1;
  }
}
