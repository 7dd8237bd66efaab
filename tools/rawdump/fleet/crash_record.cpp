#include "tools/rawdump/fleet/crash_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "tools/rawdump/fleet/crash_signature.h"
#include "tools/rawdump/fleet/kernel_log.h"
#include "tools/rawdump/fleet/synced_file.h"
#include "tools/rawdump/fleet/untrusted_file.h"

namespace {

using Json = nlohmann::ordered_json;

template <typename Value>
Json OrNull(const std::optional<Value> &Maybe) {
  return Maybe ? Json(*Maybe) : Json(nullptr);
}

Json TextOrNull(const std::string &Text) { return Text.empty() ? Json(nullptr) : Json(Text); }

std::string MachineIdOf(const std::string &Path) {
  const UntrustedRead File = ReadUntrustedFile(Path, 64);
  if (!File.Bytes) {
    return {};
  }
  std::string Id = *File.Bytes;
  while (!Id.empty() && (Id.back() == '\n' || Id.back() == ' ')) {
    Id.pop_back();
  }
  const bool Hex = Id.size() == 32 && Id.find_first_not_of("0123456789abcdef") == std::string::npos;
  return Hex ? Id : std::string();
}

// A time this tool writes: "YYYY-mm-ddTHH:MM:SSZ", which sorts as text.
bool IsUtcText(const std::string &Text) {
  static constexpr std::string_view Shape = "dddd-dd-ddTdd:dd:ddZ";
  if (Text.size() != Shape.size()) {
    return false;
  }
  for (size_t Index = 0; Index < Shape.size(); ++Index) {
    const bool Digit = Text[Index] >= '0' && Text[Index] <= '9';
    if (Shape[Index] == 'd' ? !Digit : Text[Index] != Shape[Index]) {
      return false;
    }
  }
  return true;
}

}  // namespace

CrashHost ReadCrashHost(const std::string &Tag, const std::string &MachineIdPath) {
  char Name[256] = {};
  if (::gethostname(Name, sizeof(Name) - 1) != 0) {
    Name[0] = '\0';
  }
  return CrashHostOf(Tag, Name, MachineIdOf(MachineIdPath));
}

CrashHost CrashHostOf(const std::string &Tag, const std::string &HostName,
                      const std::string &MachineId) {
  CrashHost Host{Tag, MachineId};
  if (Host.Tag.empty() && HostName != "(none)") {
    Host.Tag = HostName;
  }
  if (Host.Tag.empty()) {
    Host.Tag = MachineId;
  }
  return Host;
}

std::string UtcText(std::chrono::system_clock::time_point When) {
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(When);
  std::tm Utc{};
  ::gmtime_r(&Seconds, &Utc);
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Utc);
  return Text;
}

void ReadCrashLog(CrashRecord &Record, std::string_view LogText, const std::string &Log) {
  const KernelCrash Crash = ReadKernelCrash(KernelLogLines(LogText));
  Record.Log = Log;
  Record.Panic = Crash.Panic;
  Record.PanicUptime = Crash.PanicUptime;
  Record.Taint = Crash.Taint;
  Record.Cpu = Crash.Cpu;
  Record.Task = Crash.Task;
  Record.Backtrace = Crash.Backtrace;
  if (Record.Release.empty() && !Crash.Release.empty()) {
    Record.Release = Crash.Release;
    Record.ReleaseFrom = "log";
  }
  CrashSignature Signature = SignatureOf(Crash.Backtrace, Crash.Panic);
  Record.SignatureFrames = std::move(Signature.Frames);
  Record.Signature = std::move(Signature.Id);
}

nlohmann::ordered_json CrashRecordJson(const CrashRecord &Record) {
  Json Dump = nullptr;
  if (Record.Dump) {
    Json Files = Json::object();
    for (const auto &[Name, Bytes] : Record.Dump->Files) {
      Files[Name] = Bytes;
    }
    Dump = {{"Identity", Record.Dump->Identity},
            {"DumpBytes", OrNull(Record.Dump->DumpBytes)},
            {"Files", Files},
            {"Sha256", TextOrNull(Record.Dump->Sha256)},
            {"SavedTo", TextOrNull(Record.Dump->SavedTo)}};
  }
  Json Pstore = nullptr;
  if (Record.Pstore) {
    Pstore = {{"Source", Record.Pstore->Source},
              {"Reason", TextOrNull(Record.Pstore->Reason)},
              {"File", Record.Pstore->File},
              {"Key", Record.Pstore->Key}};
  }
  return {{"Format", CrashRecordFormat},
          {"HostTag", Record.Host.Tag},
          {"MachineId", TextOrNull(Record.Host.MachineId)},
          {"Release", TextOrNull(Record.Release)},
          {"ReleaseFrom", TextOrNull(Record.ReleaseFrom)},
          {"Panic", OrNull(Record.Panic)},
          {"PanicUptime", TextOrNull(Record.PanicUptime)},
          {"Taint", OrNull(Record.Taint)},
          {"Cpu", OrNull(Record.Cpu)},
          {"Task", TextOrNull(Record.Task)},
          {"Backtrace", Record.Backtrace},
          {"Signature", TextOrNull(Record.Signature)},
          {"SignatureFrames", Record.SignatureFrames},
          {"CrashedAt", OrNull(Record.CrashedAt)},
          {"SavedAt", Record.SavedAt},
          {"Log", TextOrNull(Record.Log)},
          {"Dump", Dump},
          {"NoDumpReason", OrNull(Record.NoDumpReason)},
          {"NotSaved", Record.NotSaved},
          {"Pstore", Pstore}};
}

std::optional<CrashSummary> ReadCrashSummary(std::string_view Text) {
  const nlohmann::json Record = nlohmann::json::parse(Text, nullptr, false);
  if (!Record.is_object()) {
    return std::nullopt;
  }
  auto TextOf = [&Record](const char *Key, const nlohmann::json *In = nullptr) {
    const nlohmann::json &From = In ? *In : Record;
    const auto Found = From.find(Key);
    return Found != From.end() && Found->is_string() ? Found->get<std::string>() : std::string();
  };
  CrashSummary Summary;
  Summary.HostTag = TextOf("HostTag");
  Summary.Release = TextOf("Release");
  Summary.Panic = TextOf("Panic");
  Summary.PanicUptime = TextOf("PanicUptime");
  Summary.Signature = TextOf("Signature");
  if (const auto Frames = Record.find("SignatureFrames");
      Frames != Record.end() && Frames->is_array()) {
    for (const nlohmann::json &Frame : *Frames) {
      if (Frame.is_string()) {
        Summary.SignatureFrames.push_back(Frame.get<std::string>());
      }
    }
  }
  for (const char *Key : {"CrashedAt", "SavedAt"}) {
    if (std::string When = TextOf(Key); IsUtcText(When)) {
      Summary.Seen = std::move(When);
      break;
    }
  }
  const auto Dump = Record.find("Dump");
  Summary.HasDump = Dump != Record.end() && Dump->is_object();
  if (const auto Pstore = Record.find("Pstore"); Pstore != Record.end() && Pstore->is_object()) {
    Summary.PstoreKey = TextOf("Key", &*Pstore);
  }
  return Summary;
}

std::map<std::string, uint64_t> CrashFolderFiles(const std::string &Folder) {
  std::map<std::string, uint64_t> Files;
  const UntrustedFolder Listing(Folder);
  Listing.List([&](const std::string &Name, UntrustedFolder::Kind Kind) {
    struct stat Status {};
    if (Kind == UntrustedFolder::Kind::File && !Name.starts_with('.') && Name != CrashRecordFile &&
        ::fstatat(Listing.Fd(), Name.c_str(), &Status, AT_SYMLINK_NOFOLLOW) == 0) {
      Files[Name] = static_cast<uint64_t>(Status.st_size);
    }
  });
  return Files;
}

void WriteCrashRecordJson(const std::string &Folder, const nlohmann::ordered_json &Record) {
  WriteSyncedFile(
      Folder, CrashRecordFile,
      Record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

void WriteCrashRecord(const std::string &Folder, const CrashRecord &Record) {
  WriteCrashRecordJson(Folder, CrashRecordJson(Record));
}
