/*
 * Clears the place after the image before a dump, and later fills it with a checksummed copy of
 * the memory map. Both steps first check that their bytes fit the partition, and neither reports a
 * failure to its caller.
 */
#include "crashdump/raw_dump_trailer_writer.h"

#include "format/raw_dump_trailer.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"

namespace {

bool Fits(const RawDumpPartition &Partition, UINT64 Offset, UINT64 Size) {
  const UINT64 PartitionSize = Partition.Size();
  // Subtracting after the first test avoids a sum that could wrap. With a partition of 100 bytes
  // and an offset of 90, a size of 20 is compared with 10 and refused.
  return Offset <= PartitionSize && Size <= PartitionSize - Offset;
}

}  // namespace

VOID EraseRawDumpTrailer(const RawDumpPartition &Partition, UINT64 DumpSize, const UINT8 *Zeroes) {
  if (Fits(Partition, DumpSize, RawDumpTrailerFixedSize)) {
    // A failure here only leaves this dump without a trailer.
    Partition.Write(DumpSize, RawDumpTrailerFixedSize, Zeroes);
  }
}

VOID WriteRawDumpTrailer(const RawDumpPartition &Partition, const MemoryMapSnapshot &Snapshot,
                         UINT64 DumpSize, UINT32 ImageCrc32) {
  // Counts every descriptor in the snapshot, including those whose memory the dump skips.
  const UINT64 Count = Snapshot.MapSize / Snapshot.DescriptorSize;
  if (Count > 0xFFFFFFFFULL) {
    return;
  }
  const UINT64 Size = RawDumpTrailerSizeFor(static_cast<UINT32>(Count));
  if (!Fits(Partition, DumpSize, Size)) {
    return;
  }
  PoolBuffer Trailer(AllocateZeroedBuffer(Size));
  if (Trailer.IsNull()) {
    return;
  }
  auto *Fields = Trailer.As<RawDumpTrailer>();
  CopyMemory(Fields->Signature, RawDumpTrailerSignature, sizeof(RawDumpTrailerSignature));
  Fields->Version = RawDumpTrailerVersion;
  Fields->DescriptorCount = static_cast<UINT32>(Count);
  Fields->DumpSize = DumpSize;
  Fields->ImageCrc32 = ImageCrc32;
  Fields->DescriptorSize = RawDumpTrailerDescriptorSize;
  Fields->TrailerSize = Size;
  auto *Records =
      reinterpret_cast<RawDumpTrailerDescriptor *>(Trailer.As() + RawDumpTrailerFixedSize);
  for (UINT64 Index = 0; Index < Count; ++Index) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    // Steps by the firmware's stride, which may exceed the structure: at a stride of 48, index 2
    // starts at byte 96.
    CopyMemory(&Descriptor, Snapshot.Descriptors + Index * Snapshot.DescriptorSize,
               sizeof(Descriptor));
    Records[Index].Type = Descriptor.Type;
    Records[Index].PhysicalStart = Descriptor.PhysicalStart;
    Records[Index].NumberOfPages = Descriptor.NumberOfPages;
    Records[Index].Attribute = Descriptor.Attribute;
  }
  // Computed last, since a field or record changed afterwards would no longer match the checksum.
  Fields->TrailerCrc32 = RawDumpTrailerCrc32(Trailer.As(), Size);
  // Left out when the write fails: the image is whole without it.
  Partition.Write(DumpSize, Size, Trailer.As());
}
