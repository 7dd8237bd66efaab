#include "tools/rawdump/machine/remote_collect.h"

#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/rawdump/commands/dump_boot_map_file.h"
#include "tools/rawdump/common/exit_code.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/elf/elf_core.h"
#include "tools/rawdump/fleet/crash_record.h"
#include "tools/rawdump/machine/collected_crash.h"
#include "tools/rawdump/machine/core_view.h"
#include "tools/rawdump/machine/crash_folder.h"
#include "tools/rawdump/machine/dump_identity.h"
#include "tools/rawdump/machine/makedumpfile_options.h"
#include "tools/rawdump/output/output_file.h"
#include "tools/rawdump/remote/collector.h"

namespace {

// Each step but the dump's stream: a connection and a few small files.
constexpr std::chrono::seconds StepBound{300};
// Between tries: 10 s, then 20 s, ... for a collector that is rebooting.
constexpr std::chrono::seconds RetryPause{10};

std::string FileText(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

void WriteSmallFile(const CollectPlan &Plan, const std::string &Path,
                    std::span<const uint8_t> Bytes) {
  OutputFile File(Path, Plan.Source, -1);
  File.Write(Bytes);
  File.Commit();
}

// What is sent besides the dump, made here once for every try.
struct Beside {
  std::string Identity;            // the line, without its newline
  std::vector<std::string> Files;  // small files of the pending folder, sent as they are
  std::vector<std::string> Failures;
  std::string Core;  // makedumpfile's input
};

// The pending folder holds what goes beside the dump, and crash.json once
// it is known; it is never published, only removed.
class Sending {
 public:
  Sending(const CollectPlan &Plan, SshTarget Target, std::string Tag)
      : Plan_(Plan),
        Collector_(std::move(Target), Plan.Machine.Ssh, StepBound),
        Tag_(std::move(Tag)) {}

  // The exit code, or nothing when every try failed.
  std::optional<int> Send(const PendingFolder &Pending, const Beside &Made) {
    const uint32_t Tries = std::max<uint32_t>(1, Plan_.Options.Collector.Tries);
    for (uint32_t Try = 1;; ++Try) {
      try {
        return Once(Pending, Made);
      } catch (const CollectorFailure &Failure) {
        Say(Plan_.Output, "{}: try {} of {} to send the dump failed: {}", Plan_.Dump.Where, Try,
            Tries, Failure.what());
        if (Try >= Tries) {
          return std::nullopt;
        }
        const std::chrono::seconds Pause = RetryPause * Try;
        Say(Plan_.Output, "trying again in {} s", Pause.count());
        Plan_.Machine.Pause(Pause);
      }
    }
  }

 private:
  std::string DumpFile() const { return "dump." + Plan_.Name; }

  int Once(const PendingFolder &Pending, const Beside &Made) {
    const CollectorFolder Folder = Collector_.Prepare(Tag_, Plan_.Name, Made.Identity);
    const std::string Where = Collector_.Where(Folder.Name);
    if (Folder.SavedAlready) {
      Say(Plan_.Output, "{}: this dump is saved already in '{}': nothing sent again",
          Plan_.Dump.Where, Where);
      ClearHeader(Plan_.Dump, Plan_.Output);
      return ExitOk;
    }
    std::vector<std::string> Left{DumpFile() + ".incomplete"};
    try {
      std::vector<std::string> Producer{Plan_.Machine.Makedumpfile};
      const std::vector<std::string> Options = SplitWords(Plan_.Options.MakedumpfileOptions);
      Producer.insert(Producer.end(), Options.begin(), Options.end());
      Producer.insert(Producer.end(), {"-F", Made.Core});
      Say(Plan_.Output, "sending {} to '{}' from {}", DumpFile(), Where, fmt::join(Producer, " "));
      const SentFile Sent =
          Collector_.Receive(Folder, DumpFile(), Producer, Plan_.Options.MakedumpfileTimeBound);
      Say(Plan_.Output, "'{}/{}.incomplete': {} bytes, SHA-256 {}, the same on both ends", Where,
          DumpFile(), Sent.Bytes, Sent.Sha256);
      for (const std::string &File : Made.Files) {
        Left.push_back(File);
        Collector_.Put(Folder, File, FileText(Pending / File));
      }
      std::vector<std::string> Failures = Made.Failures;
      RecordCollectedCrash(
          Plan_.Options, Plan_.Machine,
          {.Folder = std::filesystem::path(Pending / DumpIdentityFile).parent_path(),
           .Stamp = Plan_.Name,
           .Kernel = Plan_.KernelInfo(),
           .Identity = Made.Identity + "\n",
           .DumpBytes = Plan_.Image.Header->DumpSize,
           .Dumped = true,
           .Collector = CollectorCopy{Where, DumpFile(), Sent.Bytes, Sent.Sha256}},
          Failures);
      for (const std::string &Removed :
           Collector_.Commit(Folder, DumpFile(), FileText(Pending / CrashRecordFile), Made.Identity,
                             Plan_.Options.Collector.Keep, Tag_)) {
        Say(Plan_.Output, "removed the older save '{}' of {} on the collector (keeping {})",
            Removed, Tag_, Plan_.Options.Collector.Keep);
      }
      Say(Plan_.Output, "{}: saved in '{}'", Plan_.Dump.Where, Where);
      ClearHeader(Plan_.Dump, Plan_.Output);
      if (!Failures.empty()) {
        Say(Plan_.Output, "'{}': {}", Where, fmt::join(Failures, "; "));
        return ExitPartial;
      }
      return ExitOk;
    } catch (const CollectorFailure &) {
      // Nothing there is named as the dump; what cannot be removed now is
      // named .incomplete, or is a log without its dump.
      if (const std::string Left_ = Collector_.Abandon(Folder, Left); !Left_.empty()) {
        Say(Plan_.Output, "leaving '{}' as it is: {}", Where, Left_);
      }
      throw;
    }
  }

  const CollectPlan &Plan_;
  Collector Collector_;
  std::string Tag_;
};

SshTarget TargetOf(const CollectorSettings &Settings) {
  SshTarget Target = ParseSshTarget(Settings.Target);
  Target.Port = Settings.Port;
  if (!Settings.Key.empty()) {
    RequireSshFilePath("the SSH key", Settings.Key);
    Target.Key = Settings.Key;
  }
  if (!Settings.KnownHosts.empty()) {
    RequireSshFilePath("the SSH known-hosts file", Settings.KnownHosts);
    Target.KnownHosts = Settings.KnownHosts;
  }
  return Target;
}

// The dump's log and boot map, and its identity, in the pending folder.
Beside MakeBeside(const CollectPlan &Plan, const PendingFolder &Pending, const std::string &Core,
                  const std::string &Identity) {
  Beside Made{Identity.substr(0, Identity.find_last_not_of('\n') + 1), {}, {}, Core};
  const std::string Dmesg = "dmesg." + Plan.Name;
  if (Makedumpfile(Plan.Options, Plan.Machine, {"--dump-dmesg"}, Core, Pending / Dmesg, Plan.Output,
                   Made.Failures)
          .Succeeded()) {
    Made.Files.push_back(Dmesg);
  }
  // check --from-dump reads it once the header is cleared.
  if (const auto Map = DumpBootMapBytes(Plan.Image, Plan.Dump.Location.Image); !Map.empty()) {
    WriteSmallFile(Plan, Pending / (DumpBootMapPrefix + Plan.Name), Map);
    Made.Files.push_back(DumpBootMapPrefix + Plan.Name);
  }
  WriteSmallFile(Plan, Pending / DumpIdentityFile,
                 {reinterpret_cast<const uint8_t *>(Identity.data()), Identity.size()});
  return Made;
}

// Sends the dump from a view of it where it lies; throws CoreViewUnavailable
// before anything is sent when none can be made.
std::optional<int> SendInPlace(const CollectPlan &Plan, Sending &Sending,
                               const PendingFolder &Pending) {
  const std::string Identity =
      DumpIdentity(Plan.Image, Plan.Dump.Location.Image,
                   *Meter(Plan.Output, "identity", Plan.Image.Header->DumpSize));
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
  const CoreView View(Head, Plan.Source.Descriptor(),
                      CoreViewPlan::For(DataOffset, DataStart, Plan.Image.MemoryBytes()));
  Say(Plan.Output, "reading the dump in place: the ELF core is the view '{}'", View.Path());
  return Sending.Send(Pending, MakeBeside(Plan, Pending, View.Path(), Identity));
}

// Where no view can be had, the core is a sparse file here first, hidden
// from the record of what the collector holds.
std::optional<int> SendThroughFile(const CollectPlan &Plan, Sending &Sending,
                                   const PendingFolder &Pending) {
  const std::string &Temporary = Plan.Options.TemporaryFolder;
  RequireRoom(Plan, Temporary.empty() ? Plan.Options.CrashFolder : Temporary, Plan.CoreBytes(),
              "the ELF core");
  const std::string Core = Temporary.empty()
                               ? Pending / (".vmcore." + Plan.Name)
                               : (std::filesystem::path(Temporary) /
                                  fmt::format("rawdump-vmcore.{}.{}", Plan.Name, ::getpid()))
                                     .string();
  const std::unique_ptr<const std::string, void (*)(const std::string *)> Remove(
      &Core, [](const std::string *Path) {
        std::error_code Ignored;
        std::filesystem::remove(*Path, Ignored);
      });
  // Removed once sent, whatever happens: its bytes need never reach the disk.
  const std::string Identity =
      WriteCoreFile(Plan, Core, fmt::format("'{}'", Core), Durability::Scratch);
  return Sending.Send(Pending, MakeBeside(Plan, Pending, Core, Identity));
}

}  // namespace

std::optional<int> CollectToCollector(const CollectPlan &Plan) {
  const CollectorSettings &Settings = Plan.Options.Collector;
  const SshTarget Target = TargetOf(Settings);
  const std::string Tag = ReadCrashHost(Plan.Options.Host.Tag, Plan.Options.Host.MachineIdPath).Tag;
  RequireFolderTag(Tag);
  const auto Failed = [&](const std::string &Why) -> std::optional<int> {
    if (Settings.LocalFallback) {
      Say(Plan.Output, "{}: {}: saving it in the crash folder '{}' instead", Plan.Dump.Where, Why,
          Plan.Options.CrashFolder);
      return std::nullopt;
    }
    throw RawdumpError(fmt::format("{}: nothing saved, the dump stays on the partition", Why));
  };
  if (!ProgramFound(Plan.Machine.Makedumpfile)) {
    return Failed(fmt::format("{} is not found, and the collector gets its -F stream",
                              Plan.Machine.Makedumpfile));
  }
  Say(Plan.Output, "{}: sending the dump to '{}' as {}", Plan.Dump.Where, Target.Text(), Tag);
  Sending Sending(Plan, Target, Tag);
  std::optional<int> Code;
  {
    const PendingFolder Pending(Plan.Options.CrashFolder, Plan.Name, Plan.Machine.Sync);
    bool InPlace = IsBlockDevice(Plan.Source);
    if (InPlace) {
      if (const auto Reason = Plan.Machine.InPlaceUnavailable()) {
        Say(Plan.Output, "{}: cannot read the dump in place: {}: writing the ELF core as a file",
            Plan.Dump.Where, *Reason);
        InPlace = false;
      }
    }
    try {
      Code =
          InPlace ? SendInPlace(Plan, Sending, Pending) : SendThroughFile(Plan, Sending, Pending);
    } catch (const CoreViewUnavailable &Reason) {
      Say(Plan.Output, "{}: cannot read the dump in place: {}: writing the ELF core as a file",
          Plan.Dump.Where, Reason.what());
      Code = SendThroughFile(Plan, Sending, Pending);
    }
  }
  if (Code) {
    return Code;
  }
  return Failed(fmt::format("'{}' did not take the dump after {} tries", Target.Text(),
                            std::max<uint32_t>(1, Settings.Tries)));
}
