#include "tools/rawdump/machine/collected_crash.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/fleet/crash_record.h"
#include "tools/rawdump/fleet/untrusted_file.h"
#include "tools/rawdump/process/program_run.h"

namespace {

// A log of a machine with a large log_buf_len still fits; more is not a log.
constexpr uint64_t LogMaxBytes = uint64_t{64} << 20;

// makedumpfile's -d bits, as its manual names the pages each leaves out.
std::optional<std::string> FilteredPages(const std::string &Makedumpfile) {
  const std::vector<std::string> Words = SplitWords(Makedumpfile);
  for (size_t Index = 0; Index + 1 < Words.size(); ++Index) {
    if (Words[Index] != "-d") {
      continue;
    }
    const std::string &Level = Words[Index + 1];
    if (Level.empty() || Level.size() > 2 ||
        Level.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    static constexpr const char *Kinds[] = {"zero pages", "cache pages", "private cache pages",
                                            "user pages", "free pages"};
    std::vector<std::string> Left;
    const int Mask = std::stoi(Level);
    for (int Bit = 0; Bit < 5; ++Bit) {
      if ((Mask & (1 << Bit)) != 0) {
        Left.emplace_back(Kinds[Bit]);
      }
    }
    if (Left.empty()) {
      return std::nullopt;
    }
    return fmt::format("what makedumpfile -d {} leaves out: {}", Level, fmt::join(Left, ", "));
  }
  return std::nullopt;
}

}  // namespace

void RecordCollectedCrash(const CollectOptions &Options, const Machine &Machine,
                          const CollectedCrash &Crash, std::vector<std::string> &Failures) {
  CrashRecord Record{.Host = ReadCrashHost(Options.Host.Tag, Options.Host.MachineIdPath)};
  if (Crash.Kernel != nullptr) {
    Record.Release = Crash.Kernel->OsRelease;
    Record.ReleaseFrom = "VMCOREINFO";
  }
  const std::string Log = "dmesg." + Crash.Stamp;
  const UntrustedRead Text = ReadUntrustedFile(Crash.Folder + "/" + Log, LogMaxBytes);
  if (Text.Bytes) {
    ReadCrashLog(Record, *Text.Bytes, Log);
  }
  Record.SavedAt = UtcText(Machine.Now());
  Record.Dump = SavedDump{Crash.Identity, Crash.DumpBytes, CrashFolderFiles(Crash.Folder), "", ""};
  if (Crash.Collector) {
    Record.Dump->Files[Crash.Collector->File] = Crash.Collector->Bytes;
    Record.Dump->Sha256 = Crash.Collector->Sha256;
    Record.Dump->SavedTo = Crash.Collector->SavedTo;
  }
  Record.NotSaved = Failures;
  if (Crash.Kernel == nullptr) {
    Record.NotSaved.emplace_back(
        "the kernel's VMCOREINFO: none found, so crash and makedumpfile cannot read the dump");
  }
  if (const auto Filtered = FilteredPages(Options.MakedumpfileOptions); Filtered && Crash.Dumped) {
    Record.NotSaved.push_back(*Filtered);
  }
  try {
    WriteCrashRecord(Crash.Folder, Record);
  } catch (const RawdumpError &Error) {
    Failures.push_back(fmt::format("{}: {}", CrashRecordFile, Error.what()));
  }
}
