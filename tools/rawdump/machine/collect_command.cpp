// collect: at boot, saves each complete dump that verifies into a folder of
// its own in the crash folder, as kdump-tools saves a kdump kernel's vmcore:
// makedumpfile's filtered, compressed dump of the ELF core and the kernel's
// log; then clears the partition's header so no later boot collects it again.
#include <elf.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <filesystem>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/elf/core_notes.h"
#include "tools/rawdump/elf/dump_boot_note.h"
#include "tools/rawdump/elf/elf_core.h"
#include "tools/rawdump/image/cpu_contexts.h"
#include "tools/rawdump/image/dump_boot_trailer.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/dump_location.h"
#include "tools/rawdump/linux/vmcoreinfo_source.h"
#include "tools/rawdump/machine/crash_folder.h"
#include "tools/rawdump/machine/dump_identity.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/program_run.h"
#include "tools/rawdump/output/output_file.h"

namespace {

struct FoundDump {
  std::string Where;  // the device and the partition, for messages
  std::string Path;
  DumpLocation Location;
};

template <typename... Arguments>
void Say(Output &Output, fmt::format_string<Arguments...> Format, Arguments &&...Values) {
  fmt::print(Output.Err, "rawdump: {}\n", fmt::format(Format, std::forward<Arguments>(Values)...));
}

std::string Readable(uint64_t Bytes) {
  if (Bytes >= (1ull << 30)) {
    return fmt::format("{:.1f} GiB", Bytes / 1073741824.0);
  }
  return fmt::format("{:.1f} MiB", Bytes / 1048576.0);
}

std::string WhereOf(const std::string &Path, const DumpLocation &Location) {
  const std::string Place = PlaceText(Location);
  return Place.empty() ? fmt::format("'{}'", Path) : fmt::format("'{}': {}", Path, Place);
}

// The core holds the image's bytes less its section table, plus its notes,
// a program header a range (two, with the kernel's text mapped as well) and
// the pages that align its data.
uint64_t CoreBytesAtMost(const DumpImage &Image, const CoreNoteExtras &Notes) {
  return Image.Header->DumpSize + CoreNotesSize(Image, Notes) +
         uint64_t{Image.Ranges.size()} * 2 * sizeof(Elf64_Phdr) + 4 * RawDumpPageSize;
}

std::unique_ptr<Progress> Meter(Output &Output, const std::string &Label, uint64_t Total) {
  return std::make_unique<Progress>(Output.ShowProgress ? &Output.Err : nullptr, Label, Total);
}

void ClearHeader(const FoundDump &Dump, Output &Output) {
  FileSource Disk(Dump.Path, FileSource::Access::ReadWrite);
  const std::vector<uint8_t> Zeros(RawDumpHeaderSize);
  Disk.Write(Dump.Location.Image.Start(), Zeros);
  Disk.Sync();
  Say(Output, "{}: cleared the dump header at disk offset {:#x}: it is not collected again",
      Dump.Where, Dump.Location.Image.Start());
}

// Runs makedumpfile; a failure is listed, and its output file removed. One
// that ran past its bound did not finish: nothing is saved, the dump stays.
ProgramOutcome Makedumpfile(const Config &Settings, const Machine &Machine,
                            const std::vector<std::string> &Options, const std::string &Core,
                            const std::string &Made, Output &Output,
                            std::vector<std::string> &Failures) {
  std::vector<std::string> Argv{Machine.Makedumpfile};
  Argv.insert(Argv.end(), Options.begin(), Options.end());
  Argv.push_back(Core);
  Argv.push_back(Made);
  const std::string Name = std::filesystem::path(Made).filename().string();
  Say(Output, "writing {} with {} {}", Name, Machine.Makedumpfile,
      fmt::join(std::span(Argv).subspan(1), " "));
  const ProgramOutcome Outcome = RunProgram(Argv, Settings.MakedumpfileTimeBound);
  if (!Outcome.Succeeded()) {
    std::error_code Ignored;
    std::filesystem::remove(Made, Ignored);
    if (Outcome.TimedOutAfter) {
      throw RawdumpError(fmt::format(
          "{} for {} {} (--makedumpfile-timeout): nothing saved, the dump stays on the partition",
          Machine.Makedumpfile, Name, Outcome.Describe()));
    }
    Failures.push_back(fmt::format("{} for {} {}", Machine.Makedumpfile, Name, Outcome.Describe()));
  }
  return Outcome;
}

int CollectDump(const Config &Settings, Machine &Machine, Output &Output, const FoundDump &Dump,
                const FileSource &Source, const DumpImage &Image) {
  const ByteView &View = Dump.Location.Image;
  const uint64_t DumpSize = Image.Header->DumpSize;
  const std::string &Crash = Settings.CrashFolder;
  Say(Output, "{}: a complete dump of {:#x} bytes ({}), {} memory range{}", Dump.Where, DumpSize,
      Readable(DumpSize), Image.Ranges.size(), Image.Ranges.size() == 1 ? "" : "s");
  const CrashFolderLock Lock(Crash);
  for (const std::string &Left : RemoveUnfinished(Crash)) {
    Say(Output, "removed '{}/{}', left by a collect cut short", Crash, Left);
  }
  const std::string Identity = DumpIdentity(Image, View, *Meter(Output, "identity", DumpSize));
  if (auto Saved = FolderHolding(Crash, Identity)) {
    Say(Output, "{}: this dump is saved already in '{}': nothing saved again", Dump.Where, *Saved);
    ClearHeader(Dump, Output);
    return ExitOk;
  }
  // makedumpfile needs the kernel's VMCOREINFO: the note at OsData, else the
  // copy arm kept, else one found in the dump.
  const VmcoreInfoChoice Kernel =
      ChooseVmcoreInfo(Image, View, {std::nullopt, Machine.VmcoreinfoCopyPath});
  for (const std::string &Message : ChoiceMessages(Kernel)) {
    Say(Output, "{}: {}", Dump.Where, Message);
  }
  // The raw copy keeps the trailer, as save does, for check --from-dump.
  const uint64_t RawBytes = ImageBytesWithTrailer(Image, View);
  const std::optional<DumpBootFirmware> Firmware = DumpBootNoteOf(Image, View);
  const DumpBootFirmware *Note = Firmware ? &*Firmware : nullptr;
  const uint64_t Needed = CoreBytesAtMost(Image, {RecordsWithRegisters(Image, View),
                                                  Kernel.Info ? &*Kernel.Info : nullptr, Note}) +
                          (Settings.KeepRaw ? RawBytes : 0);
  const uint64_t Free = Machine.FreeBytes(Crash);
  if (Free < Needed) {
    throw RawdumpError(fmt::format(
        "saving this dump needs up to {} bytes ({}) in '{}'{}, and only {} bytes ({}) are free: "
        "nothing saved, the dump stays on the partition",
        Needed, Readable(Needed), Crash, Settings.KeepRaw ? " with the raw image" : "", Free,
        Readable(Free)));
  }
  const std::string Name = UnusedName(Crash, FolderStamp(Machine.Now()));
  Say(Output, "saving into '{}/{}': up to {} bytes ({}) needed, {} free", Crash, Name, Needed,
      Readable(Needed), Readable(Free));
  PendingFolder Pending(Crash, Name, Machine.Sync);
  if (Settings.KeepRaw) {
    OutputFile Raw(Pending / ("raw." + Name), Source, -1);
    Raw.Copy(View, 0, RawBytes, *Meter(Output, "raw image", RawBytes));
    Raw.Commit();
    Say(Output, "saved the raw image as raw.{}", Name);
  }
  const std::string Core = Pending / ("vmcore." + Name);
  {
    OutputFile File(Core, Source, -1);
    WriteElfCore(Image, View, File, *Meter(Output, "ELF core", Image.MemoryBytes()),
                 Kernel.Info ? &*Kernel.Info : nullptr, Note);
    File.Commit();
  }
  Say(Output, "wrote the ELF core vmcore.{}", Name);

  std::vector<std::string> Failures;
  const ProgramOutcome Filtered =
      Makedumpfile(Settings, Machine, SplitWords(Settings.MakedumpfileOptions), Core,
                   Pending / ("dump." + Name), Output, Failures);
  const bool Dumped = Filtered.Succeeded();
  // A missing makedumpfile is said once.
  if (Filtered.Started) {
    Makedumpfile(Settings, Machine, {"--dump-dmesg"}, Core, Pending / ("dmesg." + Name), Output,
                 Failures);
  }
  if (Dumped) {
    // The dump stands in for it; a core left beside it costs space, nothing more.
    std::error_code Ignored;
    std::filesystem::remove(Core, Ignored);
  }
  {
    OutputFile File(Pending / DumpIdentityFile, Source, -1);
    File.Write({reinterpret_cast<const uint8_t *>(Identity.data()), Identity.size()});
    File.Commit();
  }
  const std::string Saved = Pending.Publish();
  Say(Output, "{}: saved in '{}'", Dump.Where, Saved);
  ClearHeader(Dump, Output);
  if (!Failures.empty()) {
    Say(Output, "'{}': {}{}", Saved, fmt::join(Failures, "; "),
        Dumped ? "" : fmt::format(": kept the ELF core vmcore.{} in place of dump.{}", Name, Name));
    return ExitPartial;
  }
  return ExitOk;
}

// Collects the dump of one partition; a failure is said with where it lies.
int CollectPartition(const Config &Settings, Machine &Machine, Output &Output,
                     const std::string &Path, const FileSource &Source,
                     const DumpLocation &Location) {
  const FoundDump Dump{WhereOf(Path, Location), Path, Location};
  try {
    for (const std::string &Notice : Location.Notices) {
      Say(Output, "'{}': {}", Path, Notice);
    }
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
    return CollectDump(Settings, Machine, Output, Dump, Source, Image);
  } catch (const RawdumpError &Error) {
    Say(Output, "{}: {}", Dump.Where, Error.what());
    return Error.Code();
  }
}

}  // namespace

int RunCollect(const Config &Settings, Machine &Machine, Output &Output) {
  if (!Settings.ImagePath.empty()) {
    FileSource Source(Settings.ImagePath, FileSource::Access::ReadOnly);
    const DumpLocation Location = LocateDump(Source, Settings.Partition, Settings.Offset);
    return CollectPartition(Settings, Machine, Output, Settings.ImagePath, Source, Location);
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
    const int Code = CollectPartition(Settings, Machine, Output, Path, *Source, *Location);
    if (ExitCode == ExitOk || (ExitCode == ExitPartial && Code != ExitOk)) {
      ExitCode = Code;
    }
  }
  if (!AnyPartition) {
    Say(Output, "no dump partition on any disk: nothing to collect");
  }
  return ExitCode;
}
