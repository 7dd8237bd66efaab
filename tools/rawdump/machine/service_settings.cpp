#include "tools/rawdump/machine/service_settings.h"

#include <fstream>

namespace {

// KEY=VALUE lines; blank and # lines skipped; one pair of quotes around the
// whole value taken off; nothing else interpreted.
std::map<std::string, std::string> Pairs(std::ifstream &File) {
  std::map<std::string, std::string> Found;
  std::string Line;
  while (std::getline(File, Line)) {
    const size_t First = Line.find_first_not_of(" \t\r\v\f");
    if (First == std::string::npos || Line[First] == '#') {
      continue;
    }
    const size_t Equals = Line.find('=', First);
    if (Equals == std::string::npos) {
      continue;
    }
    std::string Value = Line.substr(Equals + 1);
    if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') &&
        Value.back() == Value.front()) {
      Value = Value.substr(1, Value.size() - 2);
    }
    Found[Line.substr(First, Equals - First)] = Value;
  }
  return Found;
}

}  // namespace

ServiceSettings ReadServiceSettings(const std::string &Path) {
  ServiceSettings Settings;
  std::ifstream File(Path);
  if (!File) {
    return Settings;
  }
  for (const auto &[Key, Value] : Pairs(File)) {
    if (Key == "OFFLINE_DUMP_MODE") {
      Settings.Mode = Value;
    } else if (Key == "OFFLINE_DUMP_DEVICE") {
      Settings.Device = Value;
    } else if (Key == "OFFLINE_DUMP_CRASH_DIR") {
      Settings.CrashFolder = Value;
    } else if (Key == "OFFLINE_DUMP_KEEP_RAW") {
      Settings.KeepRaw = Value == "yes";
    }
  }
  return Settings;
}

std::optional<std::map<std::string, std::string>> ReadServiceRecord(const std::string &Path) {
  std::ifstream File(Path);
  if (!File) {
    return std::nullopt;
  }
  return Pairs(File);
}
