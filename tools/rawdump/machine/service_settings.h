// What offline-dump.service is told and what it did: its settings file
// (/etc/default/offline-dump) and the record its start leaves under /run,
// both read as data, line by line, as the service's script reads them.
#pragma once

#include <map>
#include <optional>
#include <string>

struct ServiceSettings {
  std::string Mode = "module";
  std::string Device;  // empty: every disk
  std::string CrashFolder = "/var/crash";
  bool KeepRaw = false;
};

// The settings file's values over the defaults; a missing file leaves the
// defaults, as the service takes them.
ServiceSettings ReadServiceSettings(const std::string &Path);

inline bool KnownServiceMode(const std::string &Mode) {
  return Mode == "module" || Mode == "variables" || Mode == "collect-only";
}

// The record's KEY=VALUE pairs (mode, post_notifiers, module, variables), or
// nothing when there is none: start has not armed this boot.
std::optional<std::map<std::string, std::string>> ReadServiceRecord(const std::string &Path);
