#include "tools/rawdump/image/image_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "format/dump_partition_type.h"
#include "format/raw_dump_format.h"
#include "tools/rawdump/image/aligned_buffer.h"
#include "tools/rawdump/image/data_stretches.h"
#include "uefi/gpt.h"

namespace {

// Must stay a multiple of ScanBlockSize: each chunk then starts on a block boundary, and no
// block's signature is split between two chunks.
constexpr uint64_t ScanChunk = 1 << 20;

uint64_t RoundUp(uint64_t Value, uint64_t Unit) { return (Value + Unit - 1) / Unit * Unit; }

using Found = std::map<uint64_t, std::vector<std::string>>;

// The dump partitions of the table whose header is at Lba, trusting what it
// says as far as it lies inside the disk.
void AddTableEntries(const ByteView &Disk, uint32_t BlockSize, uint64_t Lba, Found &Candidates) {
  const uint64_t HeaderOffset = Lba * BlockSize;
  const auto Header = Disk.ReadAt<EFI_PARTITION_TABLE_HEADER>(HeaderOffset);
  if (!Header || std::memcmp(Header->Signature, EFI_PTAB_HEADER_SIGNATURE, 8) != 0 ||
      Header->SizeOfPartitionEntry < sizeof(EFI_PARTITION_ENTRY)) {
    return;
  }
  // The header's CRC is not checked, so its LBA may be any number; a product that wraps would
  // point at unrelated bytes.
  uint64_t ArrayOffset = 0;
  if (__builtin_mul_overflow(Header->PartitionEntryLBA, BlockSize, &ArrayOffset)) {
    return;
  }
  for (uint32_t Index = 0; Index < Header->NumberOfPartitionEntries; ++Index) {
    const uint64_t EntryOffset = ArrayOffset + uint64_t{Index} * Header->SizeOfPartitionEntry;
    const auto Entry = Disk.ReadAt<EFI_PARTITION_ENTRY>(EntryOffset);
    // The entry count is unchecked too, so the first entry that cannot be read ends the walk.
    if (!Entry) {
      return;
    }
    uint64_t Start = 0;
    // An entry whose start overflows or lies past the disk is skipped alone, since later entries
    // may still be sound.
    if (std::memcmp(&Entry->PartitionTypeGUID, &DumpPartitionTypeGuid, sizeof(EFI_GUID)) != 0 ||
        __builtin_mul_overflow(Entry->StartingLBA, BlockSize, &Start) || Start >= Disk.Size()) {
      continue;
    }
    Candidates[Start].push_back(
        fmt::format("GPT entry {} of the table at offset {:#x} ({}-byte blocks, no CRC checked)",
                    Index + 1, HeaderOffset, BlockSize));
  }
}

// Holes of the disk's file are zeros, which no signature is: only its data is read.
void AddSignatures(const ByteView &Disk, const std::function<void(uint64_t)> &Scanned,
                   Found &Candidates) {
  AlignedBuffer Chunk(std::min<uint64_t>(ScanChunk, Disk.Size()));
  ForEachStretch(Disk, 0, Disk.Size(), [&](uint64_t Start, uint64_t Length, bool Hole) {
    if (Hole) {
      Scanned(Length);
      return;
    }
    // A signature begins at a boundary inside data; its bytes may run on past the stretch.
    const uint64_t End = Start + Length;
    const uint64_t First = std::min(RoundUp(Start, ScanBlockSize), End);
    Scanned(First - Start);
    for (uint64_t Offset = First; Offset < End; Offset += Chunk.size()) {
      const auto Piece = Chunk.First(std::min<uint64_t>(
          {Chunk.size(), RoundUp(End - Offset, ScanBlockSize), Disk.Size() - Offset}));
      Disk.ReadInto(Offset, Piece);
      for (uint64_t At = 0; At + sizeof(RawDumpSignature) <= Piece.size(); At += ScanBlockSize) {
        if (std::memcmp(Piece.data() + At, RawDumpSignature, sizeof(RawDumpSignature)) == 0) {
          Candidates[Offset + At].push_back("the signature at a block boundary");
        }
      }
      Scanned(std::min<uint64_t>(Offset + Chunk.size(), End) - Offset);
    }
  });
}

}  // namespace

std::vector<ScanCandidate> ScanForImages(const ByteView &Disk,
                                         const std::function<void(uint64_t Bytes)> &Scanned) {
  Found Candidates;
  for (uint32_t BlockSize : {512u, 4096u}) {
    // With three blocks, LBA 1 and the last LBA differ; with two they would be the same header,
    // listed twice, and with none the subtraction would wrap.
    if (Disk.Size() / BlockSize >= 3) {
      AddTableEntries(Disk, BlockSize, 1, Candidates);
      AddTableEntries(Disk, BlockSize, Disk.Size() / BlockSize - 1, Candidates);
    }
  }
  AddSignatures(Disk, Scanned, Candidates);
  std::vector<ScanCandidate> Result;
  for (auto &[Offset, FoundBy] : Candidates) {
    Result.push_back({Offset, std::move(FoundBy)});
  }
  return Result;
}
