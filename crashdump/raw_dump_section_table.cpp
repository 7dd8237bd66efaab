/*
 * Batches section records into single writes while a running CRC takes in each one as it is added.
 */
#include "crashdump/raw_dump_section_table.h"

#include "format/raw_dump_trailer.h"
#include "platform/firmware_services.h"

EFI_STATUS RawDumpSectionTable::Add(const RawDumpSection &Record) {
  CopyMemory(Buffer_ + Buffered_ * RawDumpSectionSize, &Record, sizeof(Record));
  Crc_ = RawDumpCrc32Update(Crc_, &Record, sizeof(Record));
  ++Buffered_;
  // Of 130 records, 128 go out here in two writes; the last 2 wait for the caller's own Finish.
  return Buffered_ == RawDumpRecordsPerWrite ? Finish() : EFI_SUCCESS;
}

EFI_STATUS RawDumpSectionTable::Finish() {
  if (Buffered_ == 0) {
    return EFI_SUCCESS;
  }
  const UINT64 Size = Buffered_ * RawDumpSectionSize;
  const EFI_STATUS Status = Partition_.Write(Offset_, Size, Buffer_);
  Offset_ += Size;
  Buffered_ = 0;
  return Status;
}
