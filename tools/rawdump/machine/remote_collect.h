// collect to a collector over SSH: makedumpfile -F streamed from the dump
// where it lies (no copy of it here) into the collector's
// <path>/<tag>-<stamp>/dump.<stamp>.incomplete, its SHA-256 taken on the
// way and compared with the collector's, then renamed, crash.json beside
// it; the partition's header is cleared only after that. A failed try is
// said with its reason and tried again a bounded number of times.
#pragma once

#include <optional>

#include "tools/rawdump/machine/collect_steps.h"

// The exit code; nothing when every try failed and the settings send the
// dump to the crash folder instead. Throws RawdumpError when the dump stays
// on the partition.
std::optional<int> CollectToCollector(const CollectPlan &Plan);
