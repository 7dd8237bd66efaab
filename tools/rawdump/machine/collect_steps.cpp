#include "tools/rawdump/machine/collect_steps.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tools/rawdump/commands/disk_lock.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/common/size_text.h"
#include "tools/rawdump/elf/elf_core.h"
#include "tools/rawdump/machine/dump_identity.h"
#include "tools/rawdump/output/output_file.h"

uint64_t CoreBytesAtMost(const DumpImage &Image, const CoreNoteExtras &Notes) {
  return Image.Header->DumpSize + CoreNotesSize(Image, Notes) +
         uint64_t{Image.Ranges.size()} * 2 * sizeof(Elf64_Phdr) + 4 * RawDumpPageSize;
}

namespace {

std::vector<std::string> Split(const std::string &Text, char Separator) {
  std::vector<std::string> Parts;
  size_t At = 0;
  for (size_t Next; (Next = Text.find(Separator, At)) != std::string::npos; At = Next + 1) {
    Parts.push_back(Text.substr(At, Next - At));
  }
  Parts.push_back(Text.substr(At));
  return Parts;
}

}  // namespace

std::unique_ptr<Progress> Meter(Output &Output, const std::string &Label, uint64_t Total) {
  return std::make_unique<Progress>(Output.ShowProgress ? &Output.Err : nullptr, Label, Total);
}

void ClearHeader(const FoundDump &Dump, Output &Output) {
  if (!Dump.Clears) {
    Say(Output,
        "{}: a file, not a device: its dump header is left as it is (--clear-file clears it)",
        Dump.Where);
    return;
  }
  FileSource Disk(Dump.Path, FileSource::Access::ReadWrite);
  const ExclusiveHold Hold(Disk, Dump.Location.Partition
                                     ? std::optional(Dump.Location.Partition->Number)
                                     : std::nullopt);
  const std::vector<uint8_t> Zeros(RawDumpHeaderSize);
  Disk.Write(Dump.Location.Image.Start(), Zeros);
  Disk.Sync();
  Say(Output, "{}: cleared the dump header at disk offset {:#x}: it is not collected again",
      Dump.Where, Dump.Location.Image.Start());
}

ProgramOutcome Makedumpfile(const CollectOptions &Options, const Machine &Machine,
                            const std::vector<std::string> &Words, const std::string &Core,
                            const std::string &Made, Output &Output,
                            std::vector<std::string> &Failures) {
  std::vector<std::string> Argv{Machine.Makedumpfile};
  Argv.insert(Argv.end(), Words.begin(), Words.end());
  Argv.push_back(Core);
  Argv.push_back(Made);
  const std::string Name = std::filesystem::path(Made).filename().string();
  Say(Output, "writing {} with {} {}", Name, Machine.Makedumpfile,
      fmt::join(std::span(Argv).subspan(1), " "));
  const ProgramOutcome Outcome = RunProgram(Argv, Options.MakedumpfileTimeBound);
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
bool ProgramFound(const std::string &Program) {
  if (Program.find('/') != std::string::npos) {
    return ::access(Program.c_str(), X_OK) == 0;
  }
  const char *Path = std::getenv("PATH");
  for (const std::string &Folder : Split(Path ? Path : "", ':')) {
    if (::access((std::filesystem::path(Folder.empty() ? "." : Folder) / Program).c_str(), X_OK) ==
        0) {
      return true;
    }
  }
  return false;
}

bool IsBlockDevice(const FileSource &Source) {
  struct stat Status {};
  return ::fstat(Source.Descriptor(), &Status) == 0 && S_ISBLK(Status.st_mode);
}

void RequireRoom(const CollectPlan &Plan, const std::string &Folder, uint64_t Needed,
                 const std::string &What) {
  if (Needed == 0) {
    return;
  }
  const uint64_t Free = Plan.Machine.FreeBytes(Folder);
  if (Free < Needed) {
    throw RawdumpError(fmt::format(
        "saving this dump needs up to {} bytes ({}) in '{}' for {}, and only {} bytes "
        "({}) are free: nothing saved, the dump stays on the partition",
        Needed, ReadableSize(Needed), Folder, What, Free, ReadableSize(Free, Rounding::Down)));
  }
  Say(Plan.Output, "'{}': up to {} bytes ({}) needed for {}, {} free", Folder, Needed,
      ReadableSize(Needed), What, ReadableSize(Free, Rounding::Down));
}
std::string WriteCoreFile(const CollectPlan &Plan, const std::string &Path,
                          const std::string &Shown, Durability Kind) {
  const IdentityReadingSource Reading(Plan.Source, Plan.Image, Plan.Dump.Location.Image);
  OutputFile File(Path, Plan.Source, -1);
  WriteElfCore(Plan.Image, Reading.Image(), File,
               *Meter(Plan.Output, "ELF core", Plan.Image.MemoryBytes()), Plan.KernelInfo(),
               Plan.FirmwareNote());
  File.Commit(Kind);
  Say(Plan.Output, "wrote the ELF core {}", Shown);
  Progress Quiet(nullptr, "", 0);
  return Reading.Identity(Quiet);
}
