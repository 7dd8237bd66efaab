// check: can the dump partition hold the image this machine would write?
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <filesystem>

#include "format/raw_dump_format.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/common/size_text.h"
#include "tools/rawdump/machine/dump_partition_fit.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/report/json_report.h"

namespace {

// Whether collect can save a dump of this machine: in place it needs room
// for makedumpfile's dump alone; else for the ELF core too, where --temp-dir
// (or the crash folder) puts it.
struct CollectRoom {
  std::optional<std::string> NotInPlace;  // why not
  std::string Folder;
  uint64_t CoreBytes = 0;
  uint64_t FreeBytes = 0;
  bool Fits = true;
};

// collect makes the folder: the free space is its nearest existing one's.
std::string ExistingFolder(const std::string &Folder) {
  std::filesystem::path Path = std::filesystem::absolute(Folder);
  std::error_code Error;
  while (!std::filesystem::is_directory(Path, Error) && Path.has_parent_path() &&
         Path != Path.parent_path()) {
    Path = Path.parent_path();
  }
  return Path.string();
}

CollectRoom RoomForCollect(const CheckOptions &Options, const Machine &Machine, uint64_t Needed) {
  CollectRoom Room;
  Room.Folder = Options.TemporaryFolder.empty() ? Options.CrashFolder : Options.TemporaryFolder;
  Room.NotInPlace = Machine.InPlaceUnavailable();
  if (Room.NotInPlace) {
    Room.CoreBytes = Needed;
    Room.FreeBytes = Machine.FreeBytes(ExistingFolder(Room.Folder));
    Room.Fits = Room.FreeBytes >= Room.CoreBytes;
  }
  return Room;
}

void PrintRoom(const CollectRoom &Room, Output &Output) {
  if (!Room.NotInPlace) {
    fmt::print(Output.Out,
               "collect reads a dump in place (device-mapper): '{}' needs room for makedumpfile's "
               "dump alone\n",
               Room.Folder);
    return;
  }
  fmt::print(Output.Out,
             "collect cannot read a dump in place here ({}): it writes the ELF core, up to {} "
             "bytes ({}), into '{}', which has {} bytes ({}) free: {}\n",
             *Room.NotInPlace, Room.CoreBytes, ReadableSize(Room.CoreBytes), Room.Folder,
             Room.FreeBytes, ReadableSize(Room.FreeBytes, Rounding::Down),
             Room.Fits ? "enough"
                       : fmt::format("too little by {}: free room there, or name a folder with "
                                     "room (--temp-dir DIR)",
                                     ReadableSize(Room.CoreBytes - Room.FreeBytes)));
}

std::vector<FoundPartition> Partitions(const CheckOptions &Options, const Machine &Machine) {
  return FindDumpPartitions(Options.Disk, Machine);
}

// {"ImageBytes", "MarginBytes", "NeededBytes" (hex strings), "Partitions": [{"Disk",
// "Partition" (number or null), "Size" (hex string), "Fits"}], "AllFit"}, or the sizes and
// "Problem": {"Message"} when no partition is found.
bool PrintJson(const CheckOptions &Options, const Machine &Machine, Output &Output, uint64_t Image,
               uint64_t Needed, const CollectRoom &Room) {
  JsonObjectWriter Writer(Output.Out);
  Writer.Member("ImageBytes", HexText(Image));
  Writer.Member("MarginBytes", HexText(DumpPartitionMarginBytes));
  Writer.Member("NeededBytes", HexText(Needed));
  Writer.Member("Collect",
                {{"InPlace", !Room.NotInPlace},
                 {"Reason", Room.NotInPlace ? nlohmann::ordered_json(*Room.NotInPlace) : nullptr},
                 {"Folder", Room.Folder},
                 {"CoreBytes", HexText(Room.CoreBytes)},
                 {"FreeBytes", HexText(Room.FreeBytes)},
                 {"Fits", Room.Fits}});
  std::vector<FoundPartition> Found;
  try {
    Found = Partitions(Options, Machine);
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
  if (Machine.Firmware) {
    const FirmwareSide Side = Machine.Firmware();
    Writer.Member("Driver", DriverJson(Side));
    Writer.Member("SecureBoot", SecureBootJson(Side));
  }
  Writer.Close();
  return AllFit;
}

// The partition is only half of it: the driver must run for it to be written.
void PrintFirmwareSide(const Machine &Machine, Output &Output) {
  if (!Machine.Firmware) {
    return;
  }
  const FirmwareSide Side = Machine.Firmware();
  for (const auto &[Name, Text] : FirmwareSideLines(Side)) {
    fmt::print(Output.Out, "{}: {}\n", Name, Text);
  }
  if (auto Unsigned = UnsignedUnderSecureBoot(Side)) {
    fmt::print(Output.Err, "rawdump: warning: {}\n", *Unsigned);
  }
}

}  // namespace

bool RunCheck(const CheckOptions &Options, const Machine &Machine, Output &Output) {
  const ImageEstimate Estimate = EstimateImage(Machine);
  const MemoryEstimate &Memory = Estimate.Memory;
  const uint32_t Sections = Estimate.Sections;
  const uint64_t Image = Estimate.ImageBytes;
  const uint64_t Needed = Estimate.NeededBytes;

  const CollectRoom Room = RoomForCollect(Options, Machine, Needed);
  if (Options.Json) {
    return PrintJson(Options, Machine, Output, Image, Needed, Room);
  }
  fmt::print(Output.Out,
             "this machine's image: {} + {} x {} sections + {} bytes of memory ({} entries of {}, "
             "{} reserved left out) + {} x {} bytes of processor context = {} bytes ({})\n",
             RawDumpHeaderSize, RawDumpSectionSize, Sections, Memory.Bytes, Memory.Entries,
             Machine.MemoryMapFolder, Memory.LeftOut, Machine.OnlineCpus, RawDumpContextRecordSize,
             Image, ReadableSize(Image));
  fmt::print(Output.Out,
             "with a margin of {} for the firmware's runtime regions, which that map calls "
             "reserved: {} bytes ({}) needed; a partition of that size: sgdisk --new=0:0:{}\n",
             ReadableSize(DumpPartitionMarginBytes), Needed, ReadableSize(Needed),
             SgdiskSize(Needed));
  // The size comes first, so that it is known before any partition is made.
  const auto Found = Partitions(Options, Machine);
  bool AllFit = true;
  for (const FoundPartition &Partition : Found) {
    if (Partition.Size >= Needed) {
      fmt::print(Output.Out, "{}: {} bytes ({}): fits, {} to spare\n", WhereText(Partition),
                 Partition.Size, ReadableSize(Partition.Size, Rounding::Down),
                 ReadableSize(Partition.Size - Needed, Rounding::Down));
    } else {
      AllFit = false;
      fmt::print(Output.Out,
                 "{}: {} bytes ({}): too small by {} bytes ({}): make it at least {} (sgdisk "
                 "--new=0:0:{})\n",
                 WhereText(Partition), Partition.Size, ReadableSize(Partition.Size, Rounding::Down),
                 Needed - Partition.Size, ReadableSize(Needed - Partition.Size),
                 ReadableSize(Needed), SgdiskSize(Needed));
    }
  }
  if (Found.size() > 1) {
    fmt::print(Output.Out,
               "{} dump partitions: the driver writes to the first in the firmware's disk order\n",
               Found.size());
  }
  PrintRoom(Room, Output);
  PrintFirmwareSide(Machine, Output);
  return AllFit;
}
