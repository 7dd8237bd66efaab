// collect: at boot, saves each complete dump that verifies into a folder of
// its own in the crash folder, as kdump-tools saves a kdump kernel's vmcore:
// makedumpfile's filtered, compressed dump of the ELF core and the kernel's
// log; then clears the partition's header so no later boot collects it again.
#include <elf.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tools/rawdump/commands/disk_lock.h"
#include "tools/rawdump/commands/dump_boot_map_file.h"
#include "tools/rawdump/common/escaped_name.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/common/size_text.h"
#include "tools/rawdump/elf/core_notes.h"
#include "tools/rawdump/elf/dump_boot_note.h"
#include "tools/rawdump/elf/elf_core.h"
#include "tools/rawdump/image/cpu_contexts.h"
#include "tools/rawdump/image/dump_boot_trailer.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/dump_location.h"
#include "tools/rawdump/linux/vmcoreinfo_source.h"
#include "tools/rawdump/machine/collect_steps.h"
#include "tools/rawdump/machine/collected_crash.h"
#include "tools/rawdump/machine/core_view.h"
#include "tools/rawdump/machine/crash_folder.h"
#include "tools/rawdump/machine/dump_identity.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/makedumpfile_options.h"
#include "tools/rawdump/machine/remote_collect.h"
#include "tools/rawdump/output/output_file.h"
#include "tools/rawdump/process/program_run.h"

namespace {

std::string WhereOf(const std::string &Path, const DumpLocation &Location) {
  const std::string Place = PlaceText(Location);
  const std::string Name = EscapedName(Path);
  return Place.empty() ? fmt::format("'{}'", Name) : fmt::format("'{}': {}", Name, Place);
}

// What makedumpfile made of the core.
struct Filtered {
  bool Dumped = false;
  std::vector<std::string> Failures;
};

void KeepRawImage(const CollectPlan &Plan, const PendingFolder &Pending) {
  if (!Plan.Options.KeepRaw) {
    return;
  }
  // The raw copy keeps the trailer, as save does, for check --from-dump.
  OutputFile Raw(Pending / ("raw." + Plan.Name), Plan.Source, -1);
  Raw.Copy(Plan.Dump.Location.Image, 0, Plan.RawBytes(),
           *Meter(Plan.Output, "raw image", Plan.RawBytes()));
  Raw.Commit();
  Say(Plan.Output, "saved the raw image as raw.{}", Plan.Name);
}

// makedumpfile's dump and the kernel's log, from Core.
Filtered Filter(const CollectPlan &Plan, const PendingFolder &Pending, const std::string &Core) {
  Filtered Result;
  const ProgramOutcome Dumped =
      Makedumpfile(Plan.Options, Plan.Machine, SplitWords(Plan.Options.MakedumpfileOptions), Core,
                   Pending / ("dump." + Plan.Name), Plan.Output, Result.Failures);
  Result.Dumped = Dumped.Succeeded();
  // A missing makedumpfile is said once.
  if (Dumped.Started) {
    Makedumpfile(Plan.Options, Plan.Machine, {"--dump-dmesg"}, Core,
                 Pending / ("dmesg." + Plan.Name), Plan.Output, Result.Failures);
  }
  return Result;
}

// Puts the folder in place, and only then clears the header.
int Finish(const CollectPlan &Plan, PendingFolder &Pending, const std::string &Identity,
           const Filtered &Result) {
  // check --from-dump reads it once the header is cleared.
  if (const auto Map = DumpBootMapBytes(Plan.Image, Plan.Dump.Location.Image); !Map.empty()) {
    OutputFile File(Pending / (DumpBootMapPrefix + Plan.Name), Plan.Source, -1);
    File.Write(Map);
    File.Commit();
  }
  {
    OutputFile File(Pending / DumpIdentityFile, Plan.Source, -1);
    File.Write({reinterpret_cast<const uint8_t *>(Identity.data()), Identity.size()});
    File.Commit();
  }
  std::vector<std::string> Failures = Result.Failures;
  RecordCollectedCrash(Plan.Options, Plan.Machine,
                       {.Folder = std::filesystem::path(Pending / DumpIdentityFile).parent_path(),
                        .Stamp = Plan.Name,
                        .Kernel = Plan.KernelInfo(),
                        .Identity = Identity,
                        .DumpBytes = Plan.Image.Header->DumpSize,
                        .Dumped = Result.Dumped},
                       Failures);
  const std::string Saved = Pending.Publish();
  Say(Plan.Output, "{}: saved in '{}'", Plan.Dump.Where, Saved);
  ClearHeader(Plan.Dump, Plan.Output);
  if (!Failures.empty()) {
    Say(Plan.Output, "'{}': {}{}", Saved, fmt::join(Failures, "; "),
        Result.Dumped ? ""
                      : fmt::format(": kept the ELF core vmcore.{} in place of dump.{}", Plan.Name,
                                    Plan.Name));
    return ExitPartial;
  }
  return ExitOk;
}

int AlreadySaved(const CollectPlan &Plan, const std::string &Identity) {
  const auto Saved = FolderHolding(Plan.Options.CrashFolder, Identity, [&](const std::string &Why) {
    Say(Plan.Output, "{}: passed over", Why);
  });
  if (!Saved) {
    return -1;
  }
  Say(Plan.Output, "{}: this dump is saved already in '{}': nothing saved again", Plan.Dump.Where,
      *Saved);
  ClearHeader(Plan.Dump, Plan.Output);
  return ExitOk;
}

// makedumpfile reads a view of the dump where it lies: the core's head from
// a small file, then the partition's own bytes. Throws CoreViewUnavailable
// before anything is saved when the view cannot be made.
int CollectInPlace(const CollectPlan &Plan, const std::string &Identity) {
  const std::string &Crash = Plan.Options.CrashFolder;
  RequireRoom(Plan, Crash, Plan.RawBytes(), "the raw image (makedumpfile's dump besides)");
  PendingFolder Pending(Crash, Plan.Name, Plan.Machine.Sync);
  const uint64_t FirstData = RawDumpFirstDataOffset(Plan.Image.Header->SectionCount);
  const uint64_t DataStart = Plan.Dump.Location.Image.Start() + FirstData;
  const std::string Head = Pending / (".vmcore-head." + Plan.Name);
  uint64_t DataOffset = 0;
  {
    OutputFile File(Head, Plan.Source, -1);
    DataOffset = WriteElfCoreHead(Plan.Image, Plan.Dump.Location.Image, File, Plan.KernelInfo(),
                                  Plan.FirmwareNote(), CoreViewPlan::DataPlace(DataStart));
    File.Commit();
  }
  Filtered Result;
  {
    const CoreView View(Head, Plan.Source.Descriptor(),
                        CoreViewPlan::For(DataOffset, DataStart, Plan.Image.MemoryBytes()));
    Say(Plan.Output, "reading the dump in place: the ELF core is the view '{}'", View.Path());
    KeepRawImage(Plan, Pending);
    Result = Filter(Plan, Pending, View.Path());
  }
  std::filesystem::remove(Head);
  if (!Result.Dumped) {
    // The core makedumpfile could not read is kept in place of its dump.
    RequireRoom(Plan, Crash, Plan.CoreBytes(), "the ELF core");
    WriteCoreFile(Plan, Pending / ("vmcore." + Plan.Name), "vmcore." + Plan.Name);
  }
  return Finish(Plan, Pending, Identity, Result);
}

// Where no view can be had: the core is written as a sparse file, in the
// new folder or in --temp-dir, and the identity taken as it is.
int CollectThroughFile(const CollectPlan &Plan) {
  const std::string &Crash = Plan.Options.CrashFolder;
  const std::string &Temporary = Plan.Options.TemporaryFolder;
  if (Temporary.empty()) {
    RequireRoom(Plan, Crash, Plan.CoreBytes() + Plan.RawBytes(),
                Plan.Options.KeepRaw ? "the ELF core and the raw image" : "the ELF core");
  } else {
    RequireRoom(Plan, Temporary, Plan.CoreBytes(), "the ELF core");
    RequireRoom(Plan, Crash, Plan.RawBytes(), "the raw image (makedumpfile's dump besides)");
  }
  PendingFolder Pending(Crash, Plan.Name, Plan.Machine.Sync);
  KeepRawImage(Plan, Pending);
  const std::string Kept = Pending / ("vmcore." + Plan.Name);
  const std::string Core = Temporary.empty()
                               ? Kept
                               : (std::filesystem::path(Temporary) /
                                  fmt::format("rawdump-vmcore.{}.{}", Plan.Name, ::getpid()))
                                     .string();
  // The temporary goes whatever happens, unless kept in place of the dump.
  const std::unique_ptr<const std::string, void (*)(const std::string *)> Remove(
      Temporary.empty() ? nullptr : &Core, [](const std::string *Path) {
        std::error_code Ignored;
        std::filesystem::remove(*Path, Ignored);
      });
  const std::string Identity =
      WriteCoreFile(Plan, Core, Core == Kept ? "vmcore." + Plan.Name : fmt::format("'{}'", Core));
  if (const int Code = AlreadySaved(Plan, Identity); Code >= 0) {
    return Code;
  }
  const Filtered Result = Filter(Plan, Pending, Core);
  std::error_code Error;
  if (Result.Dumped) {
    // The dump stands in for it; a core left beside it costs space, nothing more.
    std::filesystem::remove(Core, Error);
  } else if (Core != Kept) {
    std::filesystem::rename(Core, Kept, Error);
    if (Error) {
      throw RawdumpError(fmt::format(
          "{}; the ELF core '{}' cannot be moved into '{}': {}: nothing saved, the dump stays "
          "on the partition",
          fmt::join(Result.Failures, "; "), Core, Crash, Error.message()));
    }
  }
  return Finish(Plan, Pending, Identity, Result);
}

int CollectDump(const CollectOptions &Options, Machine &Machine, Output &Output,
                const FoundDump &Dump, const FileSource &Source, const DumpImage &Image) {
  const ByteView &View = Dump.Location.Image;
  const uint64_t DumpSize = Image.Header->DumpSize;
  const std::string &Crash = Options.CrashFolder;
  RequireUsableMakedumpfileOptions(Machine.Makedumpfile, SplitWords(Options.MakedumpfileOptions));
  Say(Output, "{}: a complete dump of {:#x} bytes ({}), {}", Dump.Where, DumpSize,
      ReadableSize(DumpSize), Counted(Image.Ranges.size(), "memory range"));
  const CrashFolderLock Lock(Crash);
  for (const std::string &Left : RemoveUnfinished(Crash)) {
    Say(Output, "removed '{}/{}', left by a collect cut short", Crash, Left);
  }
  // makedumpfile needs the kernel's VMCOREINFO: the note at OsData, else the
  // copy arm kept, else one found in the dump.
  CollectPlan Plan{Options,
                   Machine,
                   Output,
                   Dump,
                   Source,
                   Image,
                   ChooseVmcoreInfo(Image, View, {std::nullopt, Machine.VmcoreinfoCopyPath}),
                   DumpBootNoteOf(Image, View),
                   UnusedName(Crash, FolderStamp(Machine.Now()))};
  for (const std::string &Message : ChoiceMessages(Plan.Kernel)) {
    Say(Output, "{}: {}", Dump.Where, Message);
  }
  if (!Options.Collector.Target.empty()) {
    if (const auto Code = CollectToCollector(Plan)) {
      return *Code;
    }
  }
  Say(Output, "saving into '{}/{}'", Crash, Plan.Name);
  if (!ProgramFound(Machine.Makedumpfile) || !IsBlockDevice(Source)) {
    return CollectThroughFile(Plan);
  }
  if (const auto Reason = Machine.InPlaceUnavailable()) {
    Say(Output, "{}: cannot read the dump in place: {}: writing the ELF core as a file instead",
        Dump.Where, *Reason);
    return CollectThroughFile(Plan);
  }
  const std::string Identity = DumpIdentity(Image, View, *Meter(Output, "identity", DumpSize));
  if (const int Code = AlreadySaved(Plan, Identity); Code >= 0) {
    return Code;
  }
  try {
    return CollectInPlace(Plan, Identity);
  } catch (const CoreViewUnavailable &Reason) {
    Say(Output, "{}: cannot read the dump in place: {}: writing the ELF core as a file instead",
        Dump.Where, Reason.what());
  }
  return CollectThroughFile(Plan);
}

// Collects the dump of one partition; a failure is said with where it lies.
int CollectPartition(const CollectOptions &Options, Machine &Machine, Output &Output,
                     const std::string &Path, const FileSource &Source,
                     const DumpLocation &Location) {
  const FoundDump Dump{WhereOf(Path, Location), Path, Location,
                       Source.BlockSize().has_value() || Options.ClearFile};
  try {
    for (const std::string &Notice : Location.Notices) {
      Say(Output, "'{}': {}", EscapedName(Path), Notice);
    }
    // Another collect, a clear or a save may be at this dump: what counts is
    // the header as it is once the disk is held.
    const DiskLock Lock(Source, Path, Output.Err);
    const DumpImage Image = ReadDumpImage(Location.Image);
    if (Image.Problem && Image.Problem->NoDump) {
      return ExitOk;
    }
    if (Image.Problem) {
      Say(Output,
          "{}: {}: the dump is broken: not collected, and left on the partition (rawdump save "
          "--force copies it as it is)",
          Dump.Where, Image.Problem->Message);
      return ExitBroken;
    }
    return CollectDump(Options, Machine, Output, Dump, Source, Image);
  } catch (const RawdumpError &Error) {
    Say(Output, "{}: {}", Dump.Where, Error.what());
    return Error.Code();
  }
}

}  // namespace

int RunCollect(const CollectOptions &Options, Machine &Machine, Output &Output) {
  if (!Options.Device.Path.empty()) {
    const std::string &Path = Options.Device.Path;
    try {
      FileSource Source(Path, FileSource::Access::ReadOnly);
      const DumpLocation Location =
          LocateDump(Source, Options.Device.Partition, Options.Device.Offset);
      if (Location.Partition && !Location.Partition->OfDumpType) {
        throw RawdumpError(
            fmt::format("GPT partition {} is of type {}, not a dump partition: nothing collected",
                        Location.Partition->Number, Location.Partition->Type));
      }
      return CollectPartition(Options, Machine, Output, Path, Source, Location);
    } catch (const RawdumpError &Error) {
      Say(Output, "'{}': {}", EscapedName(Path), Error.what());
      return Error.Code();
    }
  }
  int ExitCode = ExitOk;
  bool AnyPartition = false;
  for (const std::string &Path : Machine.Disks) {
    std::unique_ptr<FileSource> Source;
    std::optional<DumpLocation> Location;
    try {
      Source = std::make_unique<FileSource>(Path, FileSource::Access::ReadOnly);
      Location = LocateDump(*Source, std::nullopt, std::nullopt);
    } catch (const RawdumpError &) {
      // A disk that cannot be read, or holds no dump partition, holds no dump.
      continue;
    }
    if (!Location->Partition) {
      continue;
    }
    AnyPartition = true;
    const int Code = CollectPartition(Options, Machine, Output, Path, *Source, *Location);
    if (ExitCode == ExitOk || (ExitCode == ExitPartial && Code != ExitOk)) {
      ExitCode = Code;
    }
  }
  if (!AnyPartition) {
    Say(Output, "no dump partition on any disk: nothing to collect");
  }
  return ExitCode;
}
