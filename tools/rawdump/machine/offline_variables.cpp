/*
 * Builds and reads the crash variables' bytes, with the record count copied in the machine's own
 * byte order.
 */
#include "tools/rawdump/machine/offline_variables.h"

#include <cstring>

#include "format/raw_dump_format.h"

std::vector<uint8_t> ZeroedCpuContext(uint32_t Records) {
  // The vector starts out zeroed, so only the count remains to be written.
  std::vector<uint8_t> Context(RawDumpContextRecordsOffset +
                               size_t{Records} * RawDumpContextRecordSize);
  std::memcpy(Context.data(), &Records, sizeof(Records));
  return Context;
}

std::optional<uint32_t> CpuContextRecords(const std::vector<uint8_t> &Context) {
  uint32_t Records = 0;
  if (Context.size() < sizeof(Records)) {
    return std::nullopt;
  }
  std::memcpy(&Records, Context.data(), sizeof(Records));
  return Records;
}

bool DumpPermitted(const std::optional<std::vector<uint8_t>> &Capability) {
  // The size is tested before the byte is read, so an empty variable is never indexed.
  return Capability && Capability->size() == 1 &&
         ((*Capability)[0] & OfflineDumpCapabilityEnabled) != 0;
}
