#include "tools/rawdump/machine/pstore_command.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/fleet/crash_record.h"
#include "tools/rawdump/fleet/fleet_view.h"
#include "tools/rawdump/fleet/kernel_log.h"
#include "tools/rawdump/fleet/pstore_logs.h"
#include "tools/rawdump/fleet/synced_file.h"
#include "tools/rawdump/fleet/untrusted_file.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/dump_location.h"
#include "tools/rawdump/machine/crash_folder.h"

namespace {

// Far more keys than years of crashes leave.
constexpr uint64_t HandledMaxBytes = uint64_t{1} << 20;
// A log of a machine with a large log_buf_len still fits; more is not a log.
constexpr uint64_t DumpLogMaxBytes = uint64_t{64} << 20;

template <typename... Arguments>
void Say(Output &Output, fmt::format_string<Arguments...> Format, Arguments &&...Values) {
  fmt::print(Output.Err, "rawdump: {}\n", fmt::format(Format, std::forward<Arguments>(Values)...));
}

// What the dump partitions hold now, which is what this boot can tell of
// why its crash left no dump.
std::string PartitionsSay(const Machine &Machine) {
  for (const std::string &Path : Machine.Disks) {
    try {
      FileSource Source(Path, FileSource::Access::ReadOnly);
      const DumpLocation Location = LocateDump(Source, std::nullopt, std::nullopt);
      if (!Location.Partition) {
        continue;
      }
      const std::string Place = PlaceText(Location);
      const std::string Where =
          Place.empty() ? fmt::format("'{}'", Path) : fmt::format("'{}': {}", Path, Place);
      const DumpImage Image = ReadDumpImage(Location.Image);
      if (Image.Problem && Image.Problem->NoDump) {
        return fmt::format(
            "the dump partition {} held no dump at this boot: the crash was not armed (rawdump "
            "status), or the firmware did not dump",
            Where);
      }
      if (Image.Problem) {
        return fmt::format(
            "the dump partition {} holds a dump that does not verify ({}); it stays there "
            "(rawdump save --force copies it)",
            Where, Image.Problem->Message);
      }
      return fmt::format(
          "the dump partition {} holds a dump that collect did not save (its messages say "
          "why); it stays there",
          Where);
    } catch (const RawdumpError &) {
      // A disk that cannot be read, or holds no dump partition, says nothing here.
    }
  }
  return "no disk has a dump partition, so the firmware had nowhere to dump";
}

std::set<std::string> HandledKeys(const std::string &Path) {
  std::set<std::string> Keys;
  const UntrustedRead File = ReadUntrustedFile(Path, HandledMaxBytes);
  if (!File.Bytes) {
    return Keys;
  }
  size_t Start = 0;
  while (Start < File.Bytes->size()) {
    const size_t End = std::min(File.Bytes->find('\n', Start), File.Bytes->size());
    if (End > Start) {
      Keys.insert(File.Bytes->substr(Start, End - Start));
    }
    Start = End + 1;
  }
  return Keys;
}

void KeepHandled(const std::string &Path, const std::set<std::string> &Keys) {
  std::string Text;
  for (const std::string &Key : Keys) {
    Text += Key + "\n";
  }
  const std::filesystem::path File(Path);
  std::error_code Ignored;
  std::filesystem::create_directories(File.parent_path(), Ignored);
  WriteSyncedFile(File.parent_path().string(), File.filename().string(), Text);
}

// An oops that went on to panic leaves two records, the panic's holding
// the oops's lines: the oops's is part of the panic's crash, not one of its own.
bool CoveredByAnother(const PstoreRecord &Record, const std::vector<PstoreRecord> &All) {
  if (Record.Reason == "Panic") {
    return false;
  }
  const std::vector<KernelLogLine> Lines = KernelLogLines(Record.Log);
  const auto Last = std::find_if(Lines.rbegin(), Lines.rend(),
                                 [](const KernelLogLine &Line) { return !Line.Uptime.empty(); });
  if (Last == Lines.rend()) {
    return false;
  }
  const std::string Needle = fmt::format("[{}] {}", Last->Uptime, Last->Text);
  return std::any_of(All.begin(), All.end(), [&](const PstoreRecord &Other) {
    if (&Other == &Record || Other.Reason != "Panic") {
      return false;
    }
    for (const KernelLogLine &Line : KernelLogLines(Other.Log)) {
      if (Line.Uptime == Last->Uptime && Line.Text == Last->Text) {
        return true;
      }
    }
    return false;
  });
}

// Dumps collect saved without a crash.json (before it wrote one): the
// folder's rawdump-identity says a dump is there, its dmesg.<name> which crash.
struct UnrecordedDump {
  std::string Folder;
  std::string Name;
  std::string Log;
  KernelCrash Crash;
};

std::vector<UnrecordedDump> UnrecordedDumps(const std::string &Crash) {
  std::vector<UnrecordedDump> Dumps;
  const UntrustedFolder Top(Crash);
  std::vector<std::string> Names;
  Top.List([&Names](const std::string &Name, UntrustedFolder::Kind Kind) {
    if (Kind == UntrustedFolder::Kind::Folder && !Name.starts_with('.')) {
      Names.push_back(Name);
    }
  });
  for (const std::string &Name : Names) {
    const UntrustedFolder Folder(Top.Fd(), Name);
    bool Recorded = false, Identified = false;
    Folder.List([&](const std::string &File, UntrustedFolder::Kind) {
      Recorded = Recorded || File == CrashRecordFile;
      Identified = Identified || File == DumpIdentityFile;
    });
    if (Folder.Fd() < 0 || Recorded || !Identified) {
      continue;
    }
    UntrustedRead Log = ReadUntrustedFile(Folder.Fd(), "dmesg." + Name, DumpLogMaxBytes);
    if (Log.Bytes) {
      KernelCrash Read = ReadKernelCrash(KernelLogLines(*Log.Bytes));
      if (Read.Panic) {
        Dumps.push_back(
            {fmt::format("{}/{}", Crash, Name), Name, std::move(*Log.Bytes), std::move(Read)});
      }
    }
  }
  return Dumps;
}

struct Pass {
  const PstoreOptions &Options;
  Machine &Machine;
  Output &Output;
  CrashHost Host;
  std::vector<FoundRecord> Saved;  // the crash folder's records of dumps
  std::vector<UnrecordedDump> Unrecorded;
  std::optional<std::string> PartitionReason;

  PstoreLog LogOf(const PstoreRecord &Record) const {
    return {Record.Source, Record.Reason, PstoreLogFile, Record.Key};
  }

  // Beside the dump whose log has the same panic at the same moment.
  bool KeepBesideDump(const PstoreRecord &Record, const CrashRecord &Crash) {
    if (!Crash.Panic || Crash.PanicUptime.empty()) {
      return false;
    }
    const auto Match = std::find_if(Saved.begin(), Saved.end(), [&](const FoundRecord &Found) {
      return Found.Summary.Panic == *Crash.Panic && Found.Summary.PanicUptime == Crash.PanicUptime;
    });
    if (Match == Saved.end()) {
      return KeepBesideUnrecordedDump(Record, Crash);
    }
    const UntrustedRead Text =
        ReadUntrustedFile(Match->Folder + "/" + CrashRecordFile, CrashRecordMaxBytes);
    auto Json = Text.Bytes ? nlohmann::ordered_json::parse(*Text.Bytes, nullptr, false)
                           : nlohmann::ordered_json();
    if (!Json.is_object()) {
      return false;
    }
    WriteSyncedFile(Match->Folder, PstoreLogFile, Record.Log);
    const PstoreLog Log = LogOf(Record);
    Json["Pstore"] = {{"Source", Log.Source},
                      {"Reason", Log.Reason.empty() ? nlohmann::ordered_json(nullptr)
                                                    : nlohmann::ordered_json(Log.Reason)},
                      {"File", Log.File},
                      {"Key", Log.Key}};
    // The dump's record knows when it was saved; efi-pstore, when the crash was.
    const auto CrashedAt = Json.find("CrashedAt");
    if (Record.CrashedAt && (CrashedAt == Json.end() || CrashedAt->is_null())) {
      Json["CrashedAt"] = UtcText(*Record.CrashedAt);
    }
    WriteCrashRecordJson(Match->Folder, Json);
    Say(Output, "'{}': kept the kernel's last log from {} beside the dump, as {}",
        Printable(Match->Folder), Printable(Record.Source), PstoreLogFile);
    return true;
  }

  // The dump's record is made from its own log, and the pstore log kept beside.
  bool KeepBesideUnrecordedDump(const PstoreRecord &Record, const CrashRecord &Crash) {
    const auto Match =
        std::find_if(Unrecorded.begin(), Unrecorded.end(), [&](const UnrecordedDump &Dump) {
          return Dump.Crash.Panic == Crash.Panic && Dump.Crash.PanicUptime == Crash.PanicUptime;
        });
    if (Match == Unrecorded.end()) {
      return false;
    }
    WriteSyncedFile(Match->Folder, PstoreLogFile, Record.Log);
    CrashRecord Dumped{.Host = Host};
    ReadCrashLog(Dumped, Match->Log, "dmesg." + Match->Name);
    Dumped.SavedAt = UtcText(Machine.Now());
    if (Record.CrashedAt) {
      Dumped.CrashedAt = UtcText(*Record.CrashedAt);
    }
    const UntrustedRead Identity =
        ReadUntrustedFile(Match->Folder + "/" + DumpIdentityFile, CrashRecordMaxBytes);
    Dumped.Dump = SavedDump{Identity.Bytes.value_or(""), std::nullopt,
                            CrashFolderFiles(Match->Folder), "", ""};
    Dumped.NotSaved = {"not known: this record was made after the dump was saved, from its log"};
    Dumped.Pstore = LogOf(Record);
    WriteCrashRecord(Match->Folder, Dumped);
    Say(Output, "'{}': kept the kernel's last log from {} beside the dump, as {}, and recorded it",
        Printable(Match->Folder), Printable(Record.Source), PstoreLogFile);
    return true;
  }

  std::string NoDumpReason(const PstoreRecord &Record, bool Latest) {
    if (!Record.Reason.empty() && Record.Reason != "Panic") {
      return fmt::format(
          "the kernel logged {} but did not panic: no dump is taken without a panic",
          Record.Reason == "Oops" ? std::string("an oops") : fmt::format("\"{}\"", Record.Reason));
    }
    if (!Latest) {
      return "no saved dump holds this crash, and it came before the one this boot follows: why "
             "none was taken was not recorded";
    }
    if (!PartitionReason) {
      PartitionReason = PartitionsSay(Machine);
    }
    return *PartitionReason;
  }

  void SaveAlone(const PstoreRecord &Record, CrashRecord Crash, bool Latest) {
    const auto Now = Machine.Now();
    const std::string Name =
        UnusedName(Options.CrashFolder, FolderStamp(Record.CrashedAt.value_or(Now)));
    PendingFolder Pending(Options.CrashFolder, Name);
    const std::string Folder = std::filesystem::path(Pending / PstoreLogFile).parent_path();
    WriteSyncedFile(Folder, PstoreLogFile, Record.Log);
    Crash.SavedAt = UtcText(Now);
    if (Record.CrashedAt) {
      Crash.CrashedAt = UtcText(*Record.CrashedAt);
    }
    Crash.NoDumpReason = NoDumpReason(Record, Latest);
    Crash.NotSaved = {"the dump: none was taken"};
    Crash.Pstore = LogOf(Record);
    WriteCrashRecord(Folder, Crash);
    const std::string Published = Pending.Publish();
    Say(Output, "saved in '{}' the kernel's last log from {}, of a crash that left no dump: {}",
        Printable(Published), Printable(Record.Source), Printable(*Crash.NoDumpReason));
  }
};

}  // namespace

int RunPstore(const PstoreOptions &Options, Machine &Machine, Output &Output) {
  std::vector<PassedOver> Unread;
  std::vector<PstoreRecord> Records = ReadSystemdPstore(Options.PstoreFolder, Unread);
  for (PstoreRecord &Record : ReadEfiPstoreVariables(Options.EfivarsFolder, Unread)) {
    Records.push_back(std::move(Record));
  }
  for (const PassedOver &Over : Unread) {
    Say(Output, "'{}': {}: passed over", Printable(Over.Path), Printable(Over.Reason));
  }
  if (Records.empty()) {
    return Unread.empty() ? ExitOk : ExitBroken;  // nothing kept: the crash folder is not touched
  }
  const CrashFolderLock Lock(Options.CrashFolder);
  std::set<std::string> Handled = HandledKeys(Options.PstoreState);
  Pass Pass{.Options = Options,
            .Machine = Machine,
            .Output = Output,
            .Host = ReadCrashHost(Options.Host.Tag, Options.Host.MachineIdPath),
            .Unrecorded = UnrecordedDumps(Options.CrashFolder)};
  for (FoundRecord &Found : FindCrashRecords({Options.CrashFolder}).Records) {
    // A state file lost or reset: the crash folder still tells which logs it holds.
    if (!Found.Summary.PstoreKey.empty()) {
      Handled.insert(Found.Summary.PstoreKey);
    }
    if (Found.Summary.HasDump) {
      Pass.Saved.push_back(std::move(Found));
    }
  }
  // Each log once, and an oops's only when no panic's log holds it.
  std::vector<const PstoreRecord *> Fresh;
  for (const PstoreRecord &Record : Records) {
    const bool Seen = std::any_of(Fresh.begin(), Fresh.end(), [&](const PstoreRecord *Other) {
      return Other->Key == Record.Key;
    });
    if (!Seen && !Handled.contains(Record.Key)) {
      Fresh.push_back(&Record);
    }
  }
  std::vector<const PstoreRecord *> Placed;
  for (const PstoreRecord *Record : Fresh) {
    if (!CoveredByAnother(*Record, Records)) {
      Placed.push_back(Record);
    }
  }
  // The crash this boot follows is the latest; only its reason can be read off the partition.
  const auto TimeOf = [](const PstoreRecord *Record) {
    return Record->CrashedAt.value_or(std::chrono::system_clock::time_point());
  };
  const PstoreRecord *Latest = nullptr;
  for (const PstoreRecord *Record : Placed) {
    if (Latest == nullptr || TimeOf(Record) >= TimeOf(Latest)) {
      Latest = Record;
    }
  }
  int ExitCode = Unread.empty() ? ExitOk : ExitBroken;
  for (const PstoreRecord *Record : Fresh) {
    try {
      if (std::find(Placed.begin(), Placed.end(), Record) != Placed.end()) {
        CrashRecord Crash{.Host = Pass.Host};
        ReadCrashLog(Crash, Record->Log, PstoreLogFile);
        if (!Pass.KeepBesideDump(*Record, Crash)) {
          Pass.SaveAlone(*Record, std::move(Crash), Record == Latest);
        }
      }
      Handled.insert(Record->Key);
      KeepHandled(Options.PstoreState, Handled);
    } catch (const RawdumpError &Error) {
      Say(Output, "{}: {}", Printable(Record->Source), Error.what());
      ExitCode = ExitBroken;
    }
  }
  return ExitCode;
}
