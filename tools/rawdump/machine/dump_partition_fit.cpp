#include "tools/rawdump/machine/dump_partition_fit.h"

#include <fmt/format.h>

#include "format/raw_dump_format.h"
#include "tools/rawdump/common/escaped_name.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/image/dump_location.h"

namespace {

// The disk is named in its errors as every command names its input.
FoundPartition PartitionOfNamedDisk(const std::string &Path) {
  try {
    FileSource Disk(Path, FileSource::Access::ReadOnly);
    const DumpLocation Location = LocateDump(Disk, std::nullopt, std::nullopt);
    return {Path, Location.Partition ? std::optional(Location.Partition->Number) : std::nullopt,
            Location.Image.Size()};
  } catch (const RawdumpError &Error) {
    throw RawdumpError(fmt::format("'{}': {}", EscapedName(Path), Error.what()), Error.Code());
  }
}

// A disk that cannot be read or holds none is passed over, and named with its
// reason when no disk holds one.
std::vector<FoundPartition> PartitionsOfAllDisks(const std::vector<std::string> &Disks) {
  std::vector<FoundPartition> Found;
  std::vector<std::string> PassedOver;
  for (const std::string &Path : Disks) {
    try {
      FileSource Disk(Path, FileSource::Access::ReadOnly);
      const DumpLocation Location = LocateDump(Disk, std::nullopt, std::nullopt);
      if (!Location.Partition) {
        PassedOver.push_back(fmt::format("'{}': no GPT", EscapedName(Path)));
        continue;
      }
      Found.push_back({Path, Location.Partition->Number, Location.Image.Size()});
    } catch (const RawdumpError &Error) {
      PassedOver.push_back(fmt::format("'{}': {}", EscapedName(Path), Error.what()));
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

}  // namespace

ImageEstimate EstimateImage(const Machine &Machine) {
  ImageEstimate Estimate;
  Estimate.Memory = EstimateDumpableMemory(Machine.MemoryMapFolder);
  Estimate.Sections = Estimate.Memory.Entries + (Machine.OnlineCpus != 0 ? 1 : 0);
  const uint64_t Context = uint64_t{Machine.OnlineCpus} * RawDumpContextRecordSize;
  Estimate.ImageBytes = RawDumpFirstDataOffset(Estimate.Sections) + Estimate.Memory.Bytes + Context;
  Estimate.NeededBytes = Estimate.ImageBytes + DumpPartitionMarginBytes;
  return Estimate;
}

std::string WhereText(const FoundPartition &Partition) {
  return Partition.Number
             ? fmt::format("'{}', GPT partition {}", EscapedName(Partition.Disk), *Partition.Number)
             : fmt::format("'{}' (no GPT: taken as the dump partition itself)",
                           EscapedName(Partition.Disk));
}

std::vector<FoundPartition> FindDumpPartitions(const std::string &Named, const Machine &Machine) {
  return Named.empty() ? PartitionsOfAllDisks(Machine.Disks)
                       : std::vector{PartitionOfNamedDisk(Named)};
}
