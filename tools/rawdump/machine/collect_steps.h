// The steps collect takes for a dump whichever way it saves it, into the
// crash folder or to a collector: the plan of one dump's save, what is said
// of it on stderr, makedumpfile's runs, room checks, the core as a file, and
// the header cleared last.
#pragma once

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/elf/core_notes.h"
#include "tools/rawdump/elf/dump_boot_note.h"
#include "tools/rawdump/image/cpu_contexts.h"
#include "tools/rawdump/image/dump_boot_trailer.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/dump_location.h"
#include "tools/rawdump/linux/vmcoreinfo_source.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/output/output_target.h"
#include "tools/rawdump/output/progress.h"
#include "tools/rawdump/process/program_run.h"

struct FoundDump {
  std::string Where;  // the device and the partition, for messages
  std::string Path;
  DumpLocation Location;
  // A device's header is cleared; a file's (most often a copy a user keeps)
  // only when --clear-file says so.
  bool Clears;
};

template <typename... Arguments>
void Say(Output &Output, fmt::format_string<Arguments...> Format, Arguments &&...Values) {
  fmt::print(Output.Err, "rawdump: {}\n", fmt::format(Format, std::forward<Arguments>(Values)...));
}

// The core holds the image's bytes less its section table, plus its notes,
// a program header a range (two, with the kernel's text mapped as well) and
// the pages that align its data.
uint64_t CoreBytesAtMost(const DumpImage &Image, const CoreNoteExtras &Notes);

std::unique_ptr<Progress> Meter(Output &Output, const std::string &Label, uint64_t Total);

void ClearHeader(const FoundDump &Dump, Output &Output);

// Runs makedumpfile; a failure is listed, and its output file removed. One
// that ran past its bound did not finish: nothing is saved, the dump stays.
ProgramOutcome Makedumpfile(const CollectOptions &Options, const Machine &Machine,
                            const std::vector<std::string> &Words, const std::string &Core,
                            const std::string &Made, Output &Output,
                            std::vector<std::string> &Failures);

// What the dump is saved from: the dump boot's notes, the kernel's
// VMCOREINFO, and the new folder's name.
struct CollectPlan {
  const CollectOptions &Options;
  Machine &Machine;
  Output &Output;
  const FoundDump &Dump;
  const FileSource &Source;
  const DumpImage &Image;
  VmcoreInfoChoice Kernel;
  std::optional<DumpBootFirmware> Firmware;
  std::string Name;

  const VmcoreInfo *KernelInfo() const { return Kernel.Info ? &*Kernel.Info : nullptr; }
  const DumpBootFirmware *FirmwareNote() const { return Firmware ? &*Firmware : nullptr; }
  uint64_t CoreBytes() const {
    return CoreBytesAtMost(
        Image, {RecordsWithRegisters(Image, Dump.Location.Image), KernelInfo(), FirmwareNote()});
  }
  uint64_t RawBytes() const {
    return Options.KeepRaw ? ImageBytesWithTrailer(Image, Dump.Location.Image) : 0;
  }
};

// Whether Program can be run: a path, or a name found on PATH.
bool ProgramFound(const std::string &Program);

bool IsBlockDevice(const FileSource &Source);

// Throws RawdumpError when Folder has less than Needed bytes free for What.
void RequireRoom(const CollectPlan &Plan, const std::string &Folder, uint64_t Needed,
                 const std::string &What);

// Writes the core to Path, sparse; returns the dump's identity, taken on the way.
std::string WriteCoreFile(const CollectPlan &Plan, const std::string &Path,
                          const std::string &Shown, Durability Kind = Durability::Synced);
