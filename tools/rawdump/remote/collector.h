// The steps of one save to a collector, each one ssh run of the collector's
// script. A step that fails throws CollectorFailure with what ssh, the
// script or the comparison said; nothing is named as the dump on the
// collector before its digest there matched the one taken on the way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/process/program_pipe.h"
#include "tools/rawdump/remote/ssh_target.h"

class CollectorFailure : public RawdumpError {
  using RawdumpError::RawdumpError;
};

// What prepare found: a folder made for this save, or one that holds it already.
struct CollectorFolder {
  std::string Name;
  bool SavedAlready = false;
  bool CksumOnly = false;  // the collector has no SHA-256 tool
};

// What receive sent, compared on both ends.
struct SentFile {
  uint64_t Bytes = 0;
  std::string Sha256;  // of the bytes sent
};

class Collector {
 public:
  // Ssh is the client's program; Bound each step's time bound but receive's.
  Collector(SshTarget Target, std::string Ssh, std::chrono::seconds Bound);

  const SshTarget &Target() const { return Target_; }
  // Where Name's folder lies, as "user@host:path/Name".
  std::string Where(const std::string &Name) const;

  CollectorFolder Prepare(const std::string &Tag, const std::string &Stamp,
                          const std::string &Identity);
  // Producer's stdout streamed into Folder/File.incomplete, within Bound;
  // compared with the collector's digest of what it wrote.
  SentFile Receive(const CollectorFolder &Folder, const std::string &File,
                   const std::vector<std::string> &Producer,
                   std::optional<std::chrono::seconds> Bound);
  void Put(const CollectorFolder &Folder, const std::string &File, const std::string &Bytes);
  // Names the dump, puts CrashJson beside it, then the identity, then prunes
  // Tag's oldest saves beyond Keep; returns the names of those removed.
  std::vector<std::string> Commit(const CollectorFolder &Folder, const std::string &File,
                                  const std::string &CrashJson, const std::string &Identity,
                                  uint32_t Keep, const std::string &Tag);
  // Best effort: a collector that cannot be reached keeps the leftovers,
  // none of which is named as a dump. Returns what went wrong, if anything.
  std::string Abandon(const CollectorFolder &Folder, const std::vector<std::string> &Files);

 private:
  // One step: its stdout, or CollectorFailure.
  std::string Run(const std::string &Operation, const std::vector<std::string> &Arguments,
                  const std::string &Input);

  SshTarget Target_;
  std::string Ssh_;
  std::chrono::seconds Bound_;
};
