// The crash.json collect leaves in a dump's folder: the crashed kernel's
// release from the dump's VMCOREINFO, what its log (dmesg.<stamp>) says of
// the crash, the dump's identity, size and files, and what was not saved.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/linux/vmcoreinfo.h"
#include "tools/rawdump/machine/machine_commands.h"

// A dump sent to a collector: its file is there, not in Folder.
struct CollectorCopy {
  std::string SavedTo;  // "user@host:path/tag-stamp"
  std::string File;
  uint64_t Bytes = 0;
  std::string Sha256;
};

struct CollectedCrash {
  std::string Folder;  // the dump's folder, filled and not yet published
  std::string Stamp;   // of its files' names
  const VmcoreInfo *Kernel = nullptr;
  std::string Identity;
  uint64_t DumpBytes = 0;
  bool Dumped = false;  // makedumpfile's dump made, so its filter left pages out
  std::optional<CollectorCopy> Collector;
};

// Writes Folder/crash.json; a failure is added to Failures (the dump is
// saved all the same), as are those already there to the record's NotSaved.
void RecordCollectedCrash(const CollectOptions &Options, const Machine &Machine,
                          const CollectedCrash &Crash, std::vector<std::string> &Failures);
