#include "crashdump/raw_dump_writer.h"

#include "crashdump/console_line.h"
#include "crashdump/dump_progress.h"
#include "crashdump/raw_dump_context.h"
#include "crashdump/raw_dump_data_writer.h"
#include "crashdump/raw_dump_memory_map.h"
#include "crashdump/raw_dump_partition.h"
#include "crashdump/raw_dump_ranges.h"
#include "crashdump/raw_dump_section_table.h"
#include "crashdump/raw_dump_trailer_writer.h"
#include "format/offline_dump_variables.h"
#include "format/raw_dump_format.h"
#include "format/raw_dump_records.h"
#include "format/raw_dump_trailer.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "uefi/block_io.h"
#include "uefi/disk_io.h"

namespace {

UINT64 ReadOsData() {
  // Cleared first: a variable shorter than 8 bytes fills only its own bytes.
  UINT64 OsData = 0;
  UINTN Size = sizeof(OsData);
  EFI_STATUS Status = RuntimeServices->GetVariable(OfflineMemoryDumpOsDataName,
                                                   &OfflineDumpVendorGuid, nullptr, &Size, &OsData);
  return Status == EFI_SUCCESS ? OsData : 0;
}

VOID ReportPartitionTooSmall(UINT64 DumpSize, UINT64 TrailerSize, UINT64 PartitionSize) {
  ConsoleLine()
      .Text(u"Dump partition too small: the dump needs ")
      .Decimal(DumpSize)
      .Text(u" bytes (")
      .Decimal(DumpSize + TrailerSize)
      .Text(u" with its memory map), the partition holds ")
      .Decimal(PartitionSize)
      .Text(u". No dump written.\r\n")
      .Show();
}

}  // namespace

EFI_STATUS WriteRawDump(EFI_HANDLE PartitionHandle) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(PartitionHandle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID **>(&BlockIo));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  Status = BootServices->HandleProtocol(PartitionHandle, &EFI_DISK_IO_PROTOCOL_GUID,
                                        reinterpret_cast<VOID **>(&DiskIo));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A protocol installed with a NULL interface, or a Block I/O without media,
  // cannot be written through.
  if (BlockIo == nullptr || BlockIo->Media == nullptr || DiskIo == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  RawDumpPartition Partition(BlockIo, DiskIo, BlockIo->Media->MediaId);

  const UINT64 OsData = ReadOsData();

  MemoryMapSnapshot Snapshot;
  Status = ReadMemoryMapSnapshot(&Snapshot);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  PoolBuffer Map(Snapshot.Descriptors);
  const PagingState Paging = ReadPagingState();
  RawDumpRangeList Ranges;
  Status = CollectRawDumpRanges(Snapshot, Paging, &Ranges);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  PoolBuffer RangeBuffer(Ranges.Ranges);
  const UINT32 RangeCount = Ranges.Count;

  UINT32 ContextCount = 0;
  PoolBuffer Context(ReadCrashContext(&ContextCount));
  const bool ContextPresent = !Context.IsNull();

  const UINT32 SectionCount = RangeCount + (ContextPresent ? 1 : 0);
  const UINT64 ContextBytes = static_cast<UINT64>(ContextCount) * RawDumpContextRecordSize;
  // Known before any write: the trailer's place, and the header it is tied to.
  const UINT64 DumpSize = RawDumpFirstDataOffset(SectionCount) + Ranges.Bytes() + ContextBytes;
  const RawDumpHeader HeaderFields = MakeRawDumpHeader(OsData, DumpSize, SectionCount);
  UINT32 ImageCrc = RawDumpCrc32Update(RawDumpCrc32Start, &HeaderFields, sizeof(HeaderFields));
  // Records and data follow each other without gaps.
  UINT64 WriteOffset = RawDumpHeaderSize;
  UINT64 DataOffset = RawDumpFirstDataOffset(SectionCount);

  {
    PoolBuffer Records(AllocateZeroedBuffer(RawDumpRecordBufferSize));
    if (Records.IsNull()) {
      return EFI_OUT_OF_RESOURCES;
    }
    // An image that cannot fit is never valid: writing it would only cost
    // the whole dump's time. The older header still goes, so that the older
    // image cannot pass for this crash's.
    if (DumpSize > Partition.Size()) {
      if (EFI_ERROR(Partition.Write(0, RawDumpHeaderSize, Records.As())) ||
          EFI_ERROR(Partition.Flush())) {
        return EFI_DEVICE_ERROR;
      }
      ReportPartitionTooSmall(
          DumpSize, RawDumpTrailerSizeFor(static_cast<UINT32>(Snapshot.DescriptorCount())),
          Partition.Size());
      return EFI_VOLUME_FULL;
    }
    // The header goes last so that a dump cut short is recognisable; a
    // previous dump's header would instead vouch for the half-written one.
    // The fresh buffer is all zeroes. A write cache could keep the zeroes
    // from the medium while later writes reach it, so they are flushed first.
    if (EFI_ERROR(Partition.Write(0, RawDumpHeaderSize, Records.As()))) {
      return EFI_DEVICE_ERROR;
    }
    EraseRawDumpTrailer(Partition, DumpSize, Records.As());
    if (EFI_ERROR(Partition.Flush())) {
      return EFI_DEVICE_ERROR;
    }
    RawDumpSectionTable Table(Partition, Records.As(), WriteOffset, ImageCrc);
    for (UINT32 Index = 0; Index < Ranges.Count; ++Index) {
      const RawDumpRange &Range = Ranges.Ranges[Index];
      const RawDumpSection Record =
          MakeMemoryRangeRecord(DataOffset, Range.Start, Range.Pages * RawDumpPageSize);
      if (EFI_ERROR(Table.Add(Record))) {
        return EFI_DEVICE_ERROR;
      }
      DataOffset += Range.Pages * RawDumpPageSize;
      WriteOffset += RawDumpSectionSize;
    }
    if (ContextPresent) {
      if (EFI_ERROR(Table.Add(MakeProcessorContextRecord(DataOffset, ContextCount)))) {
        return EFI_DEVICE_ERROR;
      }
      WriteOffset += RawDumpSectionSize;
    }
    if (EFI_ERROR(Table.Finish())) {
      return EFI_DEVICE_ERROR;
    }
    ImageCrc = RawDumpCrc32Finish(Table.Crc());
  }

  // Ranges that follow each other in memory follow each other in the image
  // too: written as one run, a map of many small ranges costs few transfers.
  DumpProgress Progress(Ranges.Bytes());
  Partition.ReportTo(&Progress);
  RawDumpDataWriter Data(Partition, Paging);
  EFI_PHYSICAL_ADDRESS RunStart = 0;
  UINT64 RunPages = 0;
  for (UINT32 Index = 0;; ++Index) {
    const bool More = Index < Ranges.Count;
    if (More && RunPages != 0 &&
        Ranges.Ranges[Index].Start == RunStart + RunPages * RawDumpPageSize) {
      RunPages += Ranges.Ranges[Index].Pages;
      continue;
    }
    if (RunPages != 0) {
      if (EFI_ERROR(Data.Write(WriteOffset, RunStart, RunPages))) {
        return EFI_DEVICE_ERROR;
      }
      WriteOffset += RunPages * RawDumpPageSize;
    }
    if (!More) {
      break;
    }
    RunStart = Ranges.Ranges[Index].Start;
    RunPages = Ranges.Ranges[Index].Pages;
  }

  if (ContextPresent && EFI_ERROR(Partition.Write(WriteOffset, ContextBytes,
                                                  Context.As() + RawDumpContextRecordsOffset))) {
    return EFI_DEVICE_ERROR;
  }
  // Before the flush below, so that it is durable before the header.
  WriteRawDumpTrailer(Partition, Snapshot, DumpSize, ImageCrc);

  // A cache may reach the medium in any order: without this, the header
  // could be durable before the data it vouches for.
  if (EFI_ERROR(Partition.Flush())) {
    return EFI_DEVICE_ERROR;
  }
  PoolBuffer Header(AllocateZeroedBuffer(RawDumpHeaderSize));
  if (Header.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Header.As<RawDumpHeader>() = HeaderFields;
  Status = Partition.Write(0, RawDumpHeaderSize, Header.As());
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The reset follows at once and may drop what the cache still holds.
  const EFI_STATUS FlushStatus = Partition.Flush();
  return EFI_ERROR(FlushStatus) ? FlushStatus : Status;
}
