// libFuzzer over the host tool's image reader: any bytes, taken as a
// partition or as a whole disk, through info and verify (text and JSON), as
// a user's commands would run them. Errors are expected; crashes, sanitizer
// reports and huge allocations are findings.
#include <cstdint>
#include <sstream>
#include <vector>

#include "tools/rawdump/rawdump.h"

namespace {

void RunOnce(ByteSource &Input, Command Command, bool Json, std::optional<uint32_t> Partition) {
  Config Settings;
  Settings.Command = Command;
  Settings.ImagePath = "fuzzed.img";
  Settings.Json = Json;
  Settings.Partition = Partition;
  std::ostringstream Out, Err;
  Output Streams{Out, Err, false, {}};
  Run(Settings, Input, Streams);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Bytes(Data, Data + Size);
  MemorySource Input(Bytes);
  RunOnce(Input, Command::Verify, false, std::nullopt);
  RunOnce(Input, Command::Verify, true, std::nullopt);
  RunOnce(Input, Command::Info, false, std::nullopt);
  RunOnce(Input, Command::Info, true, std::nullopt);
  RunOnce(Input, Command::Info, true, 2);
  return 0;
}
