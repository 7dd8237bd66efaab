// The image's section records, written through one page-sized buffer.
#pragma once

#include "crashdump/raw_dump_partition.h"
#include "format/raw_dump_format.h"
#include "uefi/base_types.h"

// Records per write: a page of them. Each write of records that do not fill
// whole blocks costs the device a read-modify-write of its partial blocks,
// so one write per record made the table dominate a dump's device time.
constexpr UINT32 RawDumpRecordsPerWrite = 64;
constexpr UINTN RawDumpRecordBufferSize = RawDumpRecordsPerWrite * RawDumpSectionSize;

class RawDumpSectionTable {
 public:
  // Records go to the partition from Offset on, in the order they are
  // added; Buffer holds RawDumpRecordBufferSize bytes. Crc is the running
  // CRC-32 of the image's bytes before the first record (its header).
  RawDumpSectionTable(const RawDumpPartition &Partition, UINT8 *Buffer, UINT64 Offset, UINT32 Crc)
      : Partition_(Partition), Buffer_(Buffer), Offset_(Offset), Crc_(Crc) {}

  // Copies the record into the buffer and writes the buffer when it is full.
  EFI_STATUS Add(const RawDumpSection &Record);
  // Writes the records not yet written.
  EFI_STATUS Finish();
  // The running CRC-32 of the header and every record added so far.
  UINT32 Crc() const { return Crc_; }

 private:
  const RawDumpPartition &Partition_;
  UINT8 *Buffer_;
  UINT64 Offset_;  // where the buffer's first record goes
  UINT32 Crc_;
  UINT32 Buffered_ = 0;
};
