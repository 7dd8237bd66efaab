// crash.json: one record a crash, beside its dump (or alone, when only the
// kernel's last log survived), in the same shape on every host so that a
// fleet's crashes can be grouped: which host, which kernel, what it said, the
// backtrace and its signature, what was saved and what was not.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

inline constexpr char CrashRecordFile[] = "crash.json";
// crash.json's Format; a reader takes the members it knows of any later one.
inline constexpr int CrashRecordFormat = 1;
// No record this tool writes comes near it; a larger file is not one.
inline constexpr uint64_t CrashRecordMaxBytes = uint64_t{1} << 20;

struct CrashHost {
  std::string Tag;        // the setting, else the host name
  std::string MachineId;  // /etc/machine-id's 32 hex digits, or empty
};

// Tag, or this host's name when it is empty; the machine-id read from its file.
CrashHost ReadCrashHost(const std::string &Tag, const std::string &MachineIdPath);
// The same from a host name: the kernel's "(none)" (no name set) is none,
// and then the machine-id stands in.
CrashHost CrashHostOf(const std::string &Tag, const std::string &HostName,
                      const std::string &MachineId);

struct SavedDump {
  std::string Identity;                   // rawdump-identity's line
  std::optional<uint64_t> DumpBytes;      // the raw image's DumpSize, when known
  std::map<std::string, uint64_t> Files;  // what the crash folder holds of it, by name
  std::string Sha256;   // of the dump's file as sent to a collector; empty: not taken
  std::string SavedTo;  // the collector's folder, "user@host:path/tag-stamp"; empty: here
};

struct PstoreLog {
  std::string Source;  // "systemd-pstore <id>" or "efi variables <name>"
  std::string Reason;  // efi-pstore's "Panic", "Oops", ...; empty when it gave none
  std::string File;    // the log's copy in the crash folder
  std::string Key;     // what tells this log from another (a digest of its lines)
};

struct CrashRecord {
  CrashHost Host;
  std::string Release;
  std::string ReleaseFrom;  // "VMCOREINFO" or "log"; empty when unknown
  std::optional<std::string> Panic;
  std::string PanicUptime;
  std::optional<std::string> Taint;
  std::optional<uint32_t> Cpu;
  std::string Task;
  std::vector<std::string> Backtrace;
  std::vector<std::string> SignatureFrames;
  std::string Signature;
  std::optional<std::string> CrashedAt;  // when known (pstore's time); UTC, ISO 8601
  std::string SavedAt;
  std::string Log;  // the kernel log file the above was read from; empty: none
  std::optional<SavedDump> Dump;
  std::optional<std::string> NoDumpReason;
  std::vector<std::string> NotSaved;
  std::optional<PstoreLog> Pstore;
};

// "2026-12-31T23:50:12Z".
std::string UtcText(std::chrono::system_clock::time_point When);

// Panic, taint, CPU, task, backtrace, signature, and the release when none
// is set yet, from the text of a kernel log; Log names it.
void ReadCrashLog(CrashRecord &Record, std::string_view LogText, const std::string &Log);

nlohmann::ordered_json CrashRecordJson(const CrashRecord &Record);

// The members a reader of many records needs, each taken only when it has
// its type; the rest is left empty.
struct CrashSummary {
  std::string HostTag;
  std::string Release;
  std::string Panic;
  std::string PanicUptime;
  std::string Signature;
  std::vector<std::string> SignatureFrames;
  std::string Seen;  // CrashedAt, else SavedAt, when it reads as a time
  bool HasDump = false;
  std::string PstoreKey;
};

// Nothing when the text is not a JSON object.
std::optional<CrashSummary> ReadCrashSummary(std::string_view Text);

// The regular files of a crash folder (crash.json and hidden ones left out), by name.
std::map<std::string, uint64_t> CrashFolderFiles(const std::string &Folder);

// Writes Folder/crash.json whole or not at all, synced; throws RawdumpError.
void WriteCrashRecord(const std::string &Folder, const CrashRecord &Record);
// The same for a record read and amended (members of later formats kept).
void WriteCrashRecordJson(const std::string &Folder, const nlohmann::ordered_json &Record);
