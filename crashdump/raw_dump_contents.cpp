#include "crashdump/raw_dump_contents.h"

#include "crashdump/raw_dump_context.h"
#include "format/offline_dump_variables.h"
#include "format/raw_dump_records.h"
#include "platform/firmware_services.h"

namespace {

UINT64 ReadOsData() {
  // Cleared first: a variable shorter than 8 bytes fills only its own bytes.
  UINT64 OsData = 0;
  UINTN Size = sizeof(OsData);
  EFI_STATUS Status = RuntimeServices->GetVariable(OfflineMemoryDumpOsDataName,
                                                   &OfflineDumpVendorGuid, nullptr, &Size, &OsData);
  return Status == EFI_SUCCESS ? OsData : 0;
}

}  // namespace

EFI_STATUS RawDumpContents::Read() {
  const UINT64 OsData = ReadOsData();
  EFI_STATUS Status = ReadMemoryMapSnapshot(&Snapshot_);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Map_.Reset(Snapshot_.Descriptors);
  Paging_ = ReadPagingState();
  Status = CollectRawDumpRanges(Snapshot_, Paging_, &Ranges_);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RangeBuffer_.Reset(Ranges_.Ranges);
  Context_.Reset(ReadCrashContext(&ContextCount_));
  Header_ = MakeRawDumpHeader(OsData, DumpSize(), SectionCount());
  return EFI_SUCCESS;
}

UINT64 RawDumpContents::ContextBytes() const {
  return static_cast<UINT64>(ContextCount_) * RawDumpContextRecordSize;
}

UINT32 RawDumpContents::SectionCount() const { return Ranges_.Count + (HasContext() ? 1 : 0); }

UINT64 RawDumpContents::DumpSize() const {
  return RawDumpFirstDataOffset(SectionCount()) + Ranges_.Bytes() + ContextBytes();
}
