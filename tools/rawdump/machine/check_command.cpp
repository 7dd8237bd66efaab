// check: can the dump partition hold the image this machine would write?
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "format/raw_dump_format.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/image/dump_location.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/memory_estimate.h"
#include "tools/rawdump/report/json_report.h"

namespace {

// The kernel's map calls the firmware's runtime code and data reserved,
// though the driver dumps them, and merges neighbouring descriptors that the
// driver writes as sections of their own.
constexpr uint64_t MarginBytes = 64ull << 20;

struct FoundPartition {
  std::string Disk;
  std::optional<uint32_t> Number;  // empty when the disk holds no GPT and is taken as the partition
  uint64_t Size;
};

std::string WhereText(const FoundPartition &Partition) {
  return Partition.Number
             ? fmt::format("'{}', GPT partition {}", Partition.Disk, *Partition.Number)
             : fmt::format("'{}' (no GPT: taken as the dump partition itself)", Partition.Disk);
}

std::string Readable(uint64_t Bytes) {
  if (Bytes >= (1ull << 30)) {
    return fmt::format("{:.1f} GiB", Bytes / 1073741824.0);
  }
  return fmt::format("{:.1f} MiB", Bytes / 1048576.0);
}

// The disk is named in its errors as every command names its input.
FoundPartition PartitionOfNamedDisk(const std::string &Path) {
  try {
    FileSource Disk(Path, FileSource::Access::ReadOnly);
    const DumpLocation Location = LocateDump(Disk, std::nullopt, std::nullopt);
    return {Path, Location.Partition ? std::optional(Location.Partition->Number) : std::nullopt,
            Location.Image.Size()};
  } catch (const RawdumpError &Error) {
    throw RawdumpError(fmt::format("'{}': {}", Path, Error.what()), Error.Code());
  }
}

// Every disk's dump partition; a disk that cannot be read or holds none is
// passed over, and named with its reason when no disk holds one.
std::vector<FoundPartition> PartitionsOfAllDisks(const std::vector<std::string> &Disks) {
  std::vector<FoundPartition> Found;
  std::vector<std::string> PassedOver;
  for (const std::string &Path : Disks) {
    try {
      FileSource Disk(Path, FileSource::Access::ReadOnly);
      const DumpLocation Location = LocateDump(Disk, std::nullopt, std::nullopt);
      if (!Location.Partition) {
        PassedOver.push_back(fmt::format("'{}': no GPT", Path));
        continue;
      }
      Found.push_back({Path, Location.Partition->Number, Location.Image.Size()});
    } catch (const RawdumpError &Error) {
      PassedOver.push_back(fmt::format("'{}': {}", Path, Error.what()));
    }
  }
  if (Found.empty()) {
    throw RawdumpError(fmt::format("no dump partition on any disk{}",
                                   PassedOver.empty()
                                       ? std::string(": no disks found")
                                       : fmt::format(" ({})", fmt::join(PassedOver, "; "))));
  }
  return Found;
}

std::vector<FoundPartition> Partitions(const Config &Settings, const Machine &Machine) {
  return Settings.ImagePath.empty() ? PartitionsOfAllDisks(Machine.Disks)
                                    : std::vector{PartitionOfNamedDisk(Settings.ImagePath)};
}

// {"ImageBytes", "MarginBytes", "NeededBytes" (hex strings), "Partitions": [{"Disk",
// "Partition" (number or null), "Size" (hex string), "Fits"}], "AllFit"}, or the sizes and
// "Problem": {"Message"} when no partition is found.
bool PrintJson(const Config &Settings, const Machine &Machine, Output &Output, uint64_t Image,
               uint64_t Needed) {
  JsonObjectWriter Writer(Output.Out);
  Writer.Member("ImageBytes", HexText(Image));
  Writer.Member("MarginBytes", HexText(MarginBytes));
  Writer.Member("NeededBytes", HexText(Needed));
  std::vector<FoundPartition> Found;
  try {
    Found = Partitions(Settings, Machine);
  } catch (const RawdumpError &Error) {
    Writer.Member("Problem", {{"Message", Error.what()}});
    Writer.Close();
    throw;
  }
  bool AllFit = true;
  Writer.BeginArray("Partitions");
  for (const FoundPartition &Partition : Found) {
    AllFit = AllFit && Partition.Size >= Needed;
    Writer.Element(
        {{"Disk", Partition.Disk},
         {"Partition", Partition.Number ? nlohmann::ordered_json(*Partition.Number) : nullptr},
         {"Size", HexText(Partition.Size)},
         {"Fits", Partition.Size >= Needed}});
  }
  Writer.EndArray();
  Writer.Member("AllFit", AllFit);
  Writer.Close();
  return AllFit;
}

}  // namespace

bool RunCheck(const Config &Settings, const Machine &Machine, Output &Output) {
  const MemoryEstimate Memory = EstimateDumpableMemory(Machine.MemoryMapFolder);
  const uint32_t Sections = Memory.Entries + (Machine.OnlineCpus != 0 ? 1 : 0);
  const uint64_t Context = uint64_t{Machine.OnlineCpus} * RawDumpContextRecordSize;
  const uint64_t Image = RawDumpFirstDataOffset(Sections) + Memory.Bytes + Context;
  const uint64_t Needed = Image + MarginBytes;

  if (Settings.Json) {
    return PrintJson(Settings, Machine, Output, Image, Needed);
  }
  fmt::print(Output.Out,
             "this machine's image: {} + {} x {} sections + {} bytes of memory ({} entries of {}, "
             "{} reserved left out) + {} x {} bytes of processor context = {} bytes ({})\n",
             RawDumpHeaderSize, RawDumpSectionSize, Sections, Memory.Bytes, Memory.Entries,
             Machine.MemoryMapFolder, Memory.LeftOut, Machine.OnlineCpus, RawDumpContextRecordSize,
             Image, Readable(Image));
  fmt::print(Output.Out,
             "with a margin of {} for the firmware's runtime regions, which that map calls "
             "reserved: {} bytes ({}) needed\n",
             Readable(MarginBytes), Needed, Readable(Needed));
  // The size comes first, so that it is known before any partition is made.
  const auto Found = Partitions(Settings, Machine);
  bool AllFit = true;
  for (const FoundPartition &Partition : Found) {
    if (Partition.Size >= Needed) {
      fmt::print(Output.Out, "{}: {} bytes ({}): fits, {} to spare\n", WhereText(Partition),
                 Partition.Size, Readable(Partition.Size), Readable(Partition.Size - Needed));
    } else {
      AllFit = false;
      fmt::print(Output.Out, "{}: {} bytes ({}): too small by {} bytes ({}): make it at least {}\n",
                 WhereText(Partition), Partition.Size, Readable(Partition.Size),
                 Needed - Partition.Size, Readable(Needed - Partition.Size), Readable(Needed));
    }
  }
  if (Found.size() > 1) {
    fmt::print(Output.Out,
               "{} dump partitions: the driver writes to the first in the firmware's disk order\n",
               Found.size());
  }
  return AllFit;
}
