// The crash.json collect leaves in a dump's folder: the crashed kernel's
// release from the dump's VMCOREINFO, what its log (dmesg.<stamp>) says of
// the crash, the dump's identity, size and files, and what was not saved.
#pragma once

#include <string>
#include <vector>

#include "tools/rawdump/linux/vmcoreinfo.h"
#include "tools/rawdump/machine/machine_commands.h"

struct CollectedCrash {
  std::string Folder;  // the dump's folder, filled and not yet published
  std::string Stamp;   // of its files' names
  const VmcoreInfo *Kernel = nullptr;
  std::string Identity;
  uint64_t DumpBytes = 0;
  bool Dumped = false;  // makedumpfile's dump made, so its filter left pages out
};

// Writes Folder/crash.json; a failure is added to Failures (the dump is
// saved all the same), as are those already there to the record's NotSaved.
void RecordCollectedCrash(const CollectOptions &Options, const Machine &Machine,
                          const CollectedCrash &Crash, std::vector<std::string> &Failures);
