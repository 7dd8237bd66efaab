/*
 * Reads the variable twice, first for its size and then for its bytes, and limits the leading
 * record count to the whole records that arrived.
 */
#include "crashdump/raw_dump_context.h"

#include "format/offline_dump_variables.h"
#include "format/raw_dump_format.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"

VOID *ReadCrashContext(UINT32 *RecordCount) {
  *RecordCount = 0;
  UINTN Size = 0;
  EFI_STATUS Status = RuntimeServices->GetVariable(OfflineCpuContextName, &OfflineDumpVendorGuid,
                                                   nullptr, &Size, nullptr);
  // With a size of zero, only this status says there are bytes to fetch; success or any other
  // error ends without a context.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  const UINTN BufferSize = Size;
  PoolBuffer Context(AllocateZeroedBuffer(BufferSize));
  if (Context.IsNull()) {
    return nullptr;
  }
  Status = RuntimeServices->GetVariable(OfflineCpuContextName, &OfflineDumpVendorGuid, nullptr,
                                        &Size, Context.As());
  // Firmware may report more than it could have written: nothing lies past the buffer.
  if (Size > BufferSize) {
    Size = BufferSize;
  }
  if (EFI_ERROR(Status) || Size < RawDumpContextRecordsOffset) {
    return nullptr;
  }

  UINT32 Count = 0;
  CopyMemory(&Count, Context.As(), sizeof(Count));
  // The check above keeps the subtraction from wrapping. Room for two and a half records gives 2,
  // so a stored count of 8 becomes 2.
  const UINT64 RecordsHeld = (Size - RawDumpContextRecordsOffset) / RawDumpContextRecordSize;
  *RecordCount = Count < RecordsHeld ? Count : static_cast<UINT32>(RecordsHeld);
  return Context.Release();
}
