/*
 * Collects partitions and turns them into a disk image in one pass. Build writes the protective
 * MBR, copies the contents and fills a single entry array, then stores that array with a header at
 * the front and again at the end of the disk. Both headers carry the array's CRC-32, so the array
 * must be complete before either is written.
 */
#include "tests/rawdump/gpt_image_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "tests/support/image_builder.h"
#include "uefi/gpt.h"

namespace {

constexpr uint32_t EntryCount = 128;
// This many bytes are summed and copied, not sizeof the struct, which may end in padding.
constexpr uint32_t HeaderSize = 92;

}  // namespace

GptImageBuilder &GptImageBuilder::Partition(const EFI_GUID &Type, uint64_t FirstLba,
                                            uint64_t LastLba, std::vector<uint8_t> Contents) {
  Entries_.push_back({Type, FirstLba, LastLba, std::move(Contents)});
  return *this;
}

std::vector<uint8_t> GptImageBuilder::Build() const {
  std::vector<uint8_t> Disk(Blocks_ * BlockSize_);
  // Protective MBR: one partition of type 0xEE over the disk.
  Disk[446 + 4] = 0xEE;
  Poke<uint32_t>(Disk, 446 + 8, 1);
  // The partition starts at block 1, so it is one block shorter than the disk, capped at what the
  // 32-bit field holds.
  Poke<uint32_t>(Disk, 446 + 12,
                 static_cast<uint32_t>(std::min<uint64_t>(Blocks_ - 1, UINT32_MAX)));
  Disk[510] = 0x55;
  Disk[511] = 0xAA;

  std::vector<uint8_t> Array(EntryCount * sizeof(EFI_PARTITION_ENTRY));
  for (size_t Index = 0; Index < Entries_.size(); ++Index) {
    const Entry &Entry = Entries_[Index];
    EFI_PARTITION_ENTRY Record{};
    Record.PartitionTypeGUID = Entry.Type;
    Record.UniquePartitionGUID = {
        static_cast<UINT32>(Index + 1), 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    Record.StartingLBA = Entry.FirstLba;
    Record.EndingLBA = Entry.LastLba;
    std::memcpy(Array.data() + Index * sizeof(Record), &Record, sizeof(Record));
    std::copy(Entry.Contents.begin(), Entry.Contents.end(),
              Disk.begin() + static_cast<ptrdiff_t>(Entry.FirstLba * BlockSize_));
  }
  const uint64_t ArrayBlocks = (Array.size() + BlockSize_ - 1) / BlockSize_;
  const auto ArrayCrc =
      static_cast<uint32_t>(crc32(0, Array.data(), static_cast<uInt>(Array.size())));

  auto PutTable = [&](uint64_t HeaderLba, uint64_t OtherLba, uint64_t ArrayLba) {
    EFI_PARTITION_TABLE_HEADER Header{};
    std::memcpy(Header.Signature, EFI_PTAB_HEADER_SIGNATURE, sizeof(Header.Signature));
    Header.Revision = 0x00010000;
    Header.HeaderSize = HeaderSize;
    Header.MyLBA = HeaderLba;
    Header.AlternateLBA = OtherLba;
    Header.FirstUsableLBA = 2 + ArrayBlocks;
    // With 1000 blocks of 512 bytes the array takes 32: blocks 34 to 966 are usable, the backup
    // array starts at 967 and its header is block 999.
    Header.LastUsableLBA = Blocks_ - 2 - ArrayBlocks;
    Header.DiskGUID = {0xD15C, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    Header.PartitionEntryLBA = ArrayLba;
    Header.NumberOfPartitionEntries = EntryCount;
    Header.SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
    Header.PartitionEntryArrayCRC32 = ArrayCrc;
    // Must come last: the sum covers every other field and counts its own as 0, which it still is
    // here.
    Header.HeaderCRC32 =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(&Header), HeaderSize));
    std::memcpy(Disk.data() + HeaderLba * BlockSize_, &Header, HeaderSize);
    std::memcpy(Disk.data() + ArrayLba * BlockSize_, Array.data(), Array.size());
  };
  PutTable(1, Blocks_ - 1, 2);
  PutTable(Blocks_ - 1, 1, Blocks_ - 1 - ArrayBlocks);
  return Disk;
}
