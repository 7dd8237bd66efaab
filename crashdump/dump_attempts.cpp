#include "crashdump/dump_attempts.h"

#include "format/offline_dump_variables.h"
#include "format/raw_dump_trailer.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "platform/variable_deletion.h"

namespace {

constexpr UINT32 AttemptsAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The CRC-32 of the context's bytes, or false when they cannot be read.
bool ContextCrc(UINT32 *Crc) {
  UINTN Size = 0;
  EFI_STATUS Status = RuntimeServices->GetVariable(OfflineCpuContextName, &OfflineDumpVendorGuid,
                                                   nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return false;
  }
  const UINTN BufferSize = Size;
  PoolBuffer Context(AllocateBuffer(BufferSize));
  if (Context.IsNull()) {
    return false;
  }
  Status = RuntimeServices->GetVariable(OfflineCpuContextName, &OfflineDumpVendorGuid, nullptr,
                                        &Size, Context.As());
  if (EFI_ERROR(Status) || Size > BufferSize) {
    return false;
  }
  *Crc = RawDumpCrc32Finish(RawDumpCrc32Update(RawDumpCrc32Start, Context.As(), Size));
  return true;
}

}  // namespace

UINT32 ReadDumpAttempts() {
  OfflineDumpAttempts Record = {};
  UINTN Size = sizeof(Record);
  const EFI_STATUS Status = RuntimeServices->GetVariable(
      OfflineDumpAttemptsName, &OfflineDumpVendorGuid, nullptr, &Size, &Record);
  if (EFI_ERROR(Status) || Size != sizeof(Record)) {
    return 0;
  }
  UINT32 Crc = 0;
  // A context that cannot be read again counts as the recorded one: the
  // bound must hold when the variable store misbehaves.
  if (ContextCrc(&Crc) && Crc != Record.ContextCrc32) {
    return 0;
  }
  return Record.Count;
}

EFI_STATUS RecordDumpAttempts(UINT32 Count) {
  OfflineDumpAttempts Record = {Count, 0};
  ContextCrc(&Record.ContextCrc32);
  return RuntimeServices->SetVariable(OfflineDumpAttemptsName, &OfflineDumpVendorGuid,
                                      AttemptsAttributes, sizeof(Record), &Record);
}

VOID ForgetDumpAttempts() { DeleteVariable(OfflineDumpAttemptsName, &OfflineDumpVendorGuid); }
