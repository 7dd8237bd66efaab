// rawdump crashes: a fleet's crash records (a collector's tree, or crash
// folders) grouped by signature, most frequent first: how often, on which
// hosts and releases, first and last seen, and what the kernel said.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tools/rawdump/fleet/crash_record.h"

// How deep below a folder named on the command line records are looked for:
// a collector's <host>-<stamp>/ and a tree of collectors' trees.
inline constexpr int CrashTreeDepth = 4;

struct FoundRecord {
  std::string Folder;  // the one holding crash.json
  CrashSummary Summary;
};

struct PassedOver {
  std::string Path;
  std::string Reason;
};

struct CrashTree {
  std::vector<FoundRecord> Records;
  std::vector<PassedOver> PassedOver;  // folders that could not be listed, records not read
};

// Every crash.json in and below each folder (hidden entries and symbolic
// links left alone).
CrashTree FindCrashRecords(const std::vector<std::string> &Folders);

struct CrashGroup {
  std::string Signature;  // empty: records that gave nothing to group by
  std::vector<std::string> Frames;
  size_t Count = 0;
  size_t WithoutDump = 0;
  std::map<std::string, size_t> Hosts;
  std::map<std::string, size_t> Releases;
  std::map<std::string, size_t> Panics;
  std::string FirstSeen;
  std::string LastSeen;
  std::string LatestFolder;  // of the last seen
};

// Most records first, then the latest seen, then by signature.
std::vector<CrashGroup> GroupCrashes(const std::vector<FoundRecord> &Records);

void PrintCrashGroups(std::ostream &Out, const std::vector<CrashGroup> &Groups, size_t Records);
nlohmann::ordered_json CrashGroupsJson(const CrashTree &Tree,
                                       const std::vector<CrashGroup> &Groups);

struct CrashesOptions {
  std::vector<std::string> Folders;  // searched for crash.json, 4 deep
  bool Json = false;
};

// The command: the listing on Out, each passed-over file on Err; exit 1 when
// anything was passed over, else 0.
int RunCrashes(const std::vector<std::string> &Folders, bool Json, std::ostream &Out,
               std::ostream &Err);
