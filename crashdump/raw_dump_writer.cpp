#include "crashdump/raw_dump_writer.h"

#include "crashdump/console_line.h"
#include "crashdump/dump_progress.h"
#include "crashdump/raw_dump_contents.h"
#include "crashdump/raw_dump_data_writer.h"
#include "crashdump/raw_dump_partition.h"
#include "crashdump/raw_dump_ranges.h"
#include "crashdump/raw_dump_section_table.h"
#include "crashdump/raw_dump_trailer_writer.h"
#include "format/raw_dump_format.h"
#include "format/raw_dump_records.h"
#include "format/raw_dump_trailer.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "uefi/block_io.h"
#include "uefi/disk_io.h"

namespace {

EFI_STATUS LocateProtocols(EFI_HANDLE PartitionHandle, EFI_BLOCK_IO_PROTOCOL **BlockIo,
                           EFI_DISK_IO_PROTOCOL **DiskIo) {
  EFI_STATUS Status = BootServices->HandleProtocol(PartitionHandle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID **>(BlockIo));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = BootServices->HandleProtocol(PartitionHandle, &EFI_DISK_IO_PROTOCOL_GUID,
                                        reinterpret_cast<VOID **>(DiskIo));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A protocol installed with a NULL interface, or a Block I/O without media,
  // cannot be written through.
  if (*BlockIo == nullptr || (*BlockIo)->Media == nullptr || *DiskIo == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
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

// Zeroes the older image's header and the start of its trailer, and flushes.
// An image that cannot fit is never valid: writing it would only cost the
// whole dump's time, so it ends there with EFI_VOLUME_FULL, but the older
// header still goes, so that the older image cannot pass for this crash's.
EFI_STATUS ClearOlderImage(const RawDumpPartition &Partition, const RawDumpContents &Contents,
                           const UINT8 *Zeroes) {
  const bool Fits = Contents.DumpSize() <= Partition.Size();
  if (EFI_ERROR(Partition.Write(0, RawDumpHeaderSize, Zeroes))) {
    return EFI_DEVICE_ERROR;
  }
  if (Fits) {
    EraseRawDumpTrailer(Partition, Contents.DumpSize(), Zeroes);
  }
  if (EFI_ERROR(Partition.Flush())) {
    return EFI_DEVICE_ERROR;
  }
  if (!Fits) {
    ReportPartitionTooSmall(
        Contents.DumpSize(),
        RawDumpTrailerSizeFor(static_cast<UINT32>(Contents.Snapshot().DescriptorCount())),
        Partition.Size());
    return EFI_VOLUME_FULL;
  }
  return EFI_SUCCESS;
}

// The section records after the header, each range's data following the
// one before it without gaps; *ImageCrc is then that of header and records.
EFI_STATUS WriteSectionTable(const RawDumpPartition &Partition, const RawDumpContents &Contents,
                             UINT8 *Buffer, UINT32 *ImageCrc) {
  const RawDumpHeader &Header = Contents.Header();
  RawDumpSectionTable Table(Partition, Buffer, RawDumpHeaderSize,
                            RawDumpCrc32Update(RawDumpCrc32Start, &Header, sizeof(Header)));
  const RawDumpRangeList &Ranges = Contents.Ranges();
  UINT64 DataOffset = RawDumpFirstDataOffset(Contents.SectionCount());
  for (UINT32 Index = 0; Index < Ranges.Count; ++Index) {
    const RawDumpRange &Range = Ranges.Ranges[Index];
    const UINT64 Size = Range.Pages * RawDumpPageSize;
    if (EFI_ERROR(Table.Add(MakeMemoryRangeRecord(DataOffset, Range.Start, Size)))) {
      return EFI_DEVICE_ERROR;
    }
    DataOffset += Size;
  }
  if (Contents.HasContext() &&
      EFI_ERROR(Table.Add(MakeProcessorContextRecord(DataOffset, Contents.ContextCount())))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(Table.Finish())) {
    return EFI_DEVICE_ERROR;
  }
  *ImageCrc = RawDumpCrc32Finish(Table.Crc());
  return EFI_SUCCESS;
}

// One fresh, zeroed buffer: the zeroes that clear the older image, then the
// records' buffer.
EFI_STATUS ClearAndWriteSectionTable(const RawDumpPartition &Partition,
                                     const RawDumpContents &Contents, UINT32 *ImageCrc) {
  PoolBuffer Records(AllocateZeroedBuffer(RawDumpRecordBufferSize));
  if (Records.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS Status = ClearOlderImage(Partition, Contents, Records.As());
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return WriteSectionTable(Partition, Contents, Records.As(), ImageCrc);
}

// Ranges that follow each other in memory follow each other in the image
// too: written as one run, a map of many small ranges costs few transfers.
// The context's records follow the ranges' data.
EFI_STATUS WriteData(const RawDumpPartition &Partition, RawDumpDataWriter &Data,
                     const RawDumpContents &Contents) {
  const RawDumpRangeList &Ranges = Contents.Ranges();
  UINT64 WriteOffset = RawDumpFirstDataOffset(Contents.SectionCount());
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
  if (Contents.HasContext() &&
      EFI_ERROR(Partition.Write(WriteOffset, Contents.ContextBytes(), Contents.ContextRecords()))) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// The trailer, a flush, then the header and the flush after it: the status
// of the header's write, or of that last flush when the device says it failed.
EFI_STATUS Commit(const RawDumpPartition &Partition, const RawDumpContents &Contents,
                  UINT32 ImageCrc) {
  WriteRawDumpTrailer(Partition, Contents.Snapshot(), Contents.DumpSize(), ImageCrc);
  if (EFI_ERROR(Partition.Flush())) {
    return EFI_DEVICE_ERROR;
  }
  PoolBuffer Header(AllocateZeroedBuffer(RawDumpHeaderSize));
  if (Header.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Header.As<RawDumpHeader>() = Contents.Header();
  const EFI_STATUS Status = Partition.Write(0, RawDumpHeaderSize, Header.As());
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const EFI_STATUS FlushStatus = Partition.Flush();
  return EFI_ERROR(FlushStatus) ? FlushStatus : Status;
}

}  // namespace

EFI_STATUS WriteRawDump(EFI_HANDLE PartitionHandle) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_STATUS Status = LocateProtocols(PartitionHandle, &BlockIo, &DiskIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RawDumpPartition Partition(BlockIo, DiskIo, BlockIo->Media->MediaId);
  RawDumpContents Contents;
  Status = Contents.Read();
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The header is what makes the image valid, so it goes last, and what it
  // vouches for must be on the medium before it is. A write cache may reach
  // the medium in any order, hence a flush at each step: the older header
  // (and trailer) are zeroed and flushed before anything of this image, so
  // that a dump cut short is recognisable rather than vouched for by the
  // older header; the records, the data and the trailer are flushed before
  // the header is written; the header is flushed too, since the reset
  // follows at once and may drop what the cache still holds.
  UINT32 ImageCrc = 0;
  Status = ClearAndWriteSectionTable(Partition, Contents, &ImageCrc);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DumpProgress Progress(Contents.Ranges().Bytes());
  Partition.ReportTo(&Progress);
  RawDumpDataWriter Data(Partition, Contents.Paging());
  Status = WriteData(Partition, Data, Contents);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Commit(Partition, Contents, ImageCrc);
}
