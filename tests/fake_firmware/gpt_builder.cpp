/*
 * Turns a chain of setter calls into the bytes of a partition table on a FakeDisk. The setters
 * only record values and refuse none; the work happens in WriteTo, which Build calls on a new
 * disk. WriteTo assembles the entry array in memory for its checksum, places that in the header,
 * and lets WriteHeader add the header's own checksum last. Writing changes nothing in the builder,
 * so one description can be put on several disks.
 */
#include "tests/fake_firmware/gpt_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "tests/fake_firmware/bytes.h"
#include "uefi/gpt.h"

namespace {

// Keeps an absurd count times size from being allocated; beyond it ArrayBytes returns nothing.
constexpr uint64_t MaxCheckedArrayBytes = 16 << 20;
// Fixed, so the same description yields the same bytes on every run.
constexpr EFI_GUID BuilderDiskGuid = {
    0x0D15C0DE, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

}  // namespace

GptBuilder::GptBuilder(uint32_t BlockSize, uint64_t BlockCount)
    : BlockSize_(BlockSize), BlockCount_(BlockCount) {}

GptBuilder &GptBuilder::Add(const EFI_GUID &Type, const EFI_GUID &Unique, uint64_t FirstLba,
                            uint64_t LastLba) {
  Entries_.push_back({static_cast<uint32_t>(Entries_.size()), Type, Unique, FirstLba, LastLba});
  return *this;
}

GptBuilder &GptBuilder::Signature(std::string_view EightBytes) {
  // A short signature is padded with zeros, and a long one is cut at eight bytes.
  std::memset(Signature_, 0, sizeof(Signature_));
  std::memcpy(Signature_, EightBytes.data(), std::min(EightBytes.size(), sizeof(Signature_)));
  return *this;
}

GptBuilder &GptBuilder::EntryLba(uint64_t Lba) {
  EntryLba_ = Lba;
  return *this;
}

GptBuilder &GptBuilder::EntryCount(uint32_t Count) {
  EntryCount_ = Count;
  return *this;
}

GptBuilder &GptBuilder::EntrySize(uint32_t Size) {
  EntrySize_ = Size;
  return *this;
}

std::unique_ptr<FakeDisk> GptBuilder::Build() const {
  auto Disk = std::make_unique<FakeDisk>(BlockCount_ * BlockSize_, BlockSize_);
  WriteTo(*Disk);
  return Disk;
}

std::vector<uint8_t> GptBuilder::EntryBytes(const GptPartitionEntry &Entry) const {
  EFI_PARTITION_ENTRY Raw{};
  Raw.PartitionTypeGUID = Entry.Type;
  Raw.UniquePartitionGUID = Entry.Unique;
  Raw.StartingLBA = Entry.FirstLba;
  Raw.EndingLBA = Entry.LastLba;
  auto *Bytes = reinterpret_cast<const uint8_t *>(&Raw);
  // A stride of 64 keeps the first 64 bytes of the 128-byte entry; a stride of 256 still yields
  // 128.
  return {Bytes, Bytes + std::min<size_t>(EntrySize_, sizeof(Raw))};
}

std::vector<uint8_t> GptBuilder::ArrayBytes() const {
  // Widened before multiplying: 0x10000 entries of 0x10000 bytes would wrap to 0 in 32 bits and
  // pass the limit.
  const uint64_t Size = uint64_t{EntryCount_} * EntrySize_;
  if (Size > MaxCheckedArrayBytes) {
    return {};
  }
  std::vector<uint8_t> Array(Size);
  for (const GptPartitionEntry &Entry : Entries_) {
    const uint64_t Offset = uint64_t{Entry.Index} * EntrySize_;
    std::vector<uint8_t> Bytes = EntryBytes(Entry);
    // Leaves out entries beyond the declared count, as the checksum covers only the array the
    // header describes. With EntryCount 1, the second entry starts at 128 in a 128-byte array and
    // is skipped.
    if (Offset + Bytes.size() <= Array.size()) {
      std::copy(Bytes.begin(), Bytes.end(), Array.begin() + static_cast<std::ptrdiff_t>(Offset));
    }
  }
  return Array;
}

void GptBuilder::WriteTo(FakeDisk &Disk) const {
  // Rounds up to whole blocks: 128 entries of 128 bytes take 32 blocks of 512, so 4096 blocks give
  // a usable range of 34 to 4062. The cap at a quarter of the disk keeps a huge count from pushing
  // LastUsableLBA below zero.
  const uint64_t ArrayBlocks =
      std::min<uint64_t>(BlockCount_ / 4, (uint64_t{EntryCount_} * EntrySize_ + BlockSize_ - 1) /
                                              std::max<uint32_t>(BlockSize_, 1));
  EFI_PARTITION_TABLE_HEADER Header{};
  std::memcpy(Header.Signature, Signature_, sizeof(Signature_));
  Header.Revision = 0x00010000;
  Header.HeaderSize = 92;
  Header.MyLBA = 1;
  Header.AlternateLBA = BlockCount_ - 1;
  Header.FirstUsableLBA = 2 + ArrayBlocks;
  Header.LastUsableLBA = BlockCount_ - 2 - ArrayBlocks;
  Header.DiskGUID = BuilderDiskGuid;
  Header.PartitionEntryLBA = EntryLba_;
  Header.NumberOfPartitionEntries = EntryCount_;
  Header.SizeOfPartitionEntry = EntrySize_;
  const std::vector<uint8_t> Array = ArrayBytes();
  // Has to be set before WriteHeader, whose checksum covers this field.
  Header.PartitionEntryArrayCRC32 =
      static_cast<uint32_t>(crc32(0, Array.data(), static_cast<uInt>(Array.size())));
  WriteHeader(Disk, Header);

  const uint64_t ArrayOffset = EntryLba_ * BlockSize_;
  // Written from Entries_, not from Array, which lacks entries past the count and is empty above
  // the size limit.
  for (const GptPartitionEntry &Entry : Entries_) {
    const uint64_t Offset = ArrayOffset + uint64_t{Entry.Index} * EntrySize_;
    std::vector<uint8_t> Bytes = EntryBytes(Entry);
    if (Offset + Bytes.size() <= Disk.Size()) {
      Disk.Write(Offset, Bytes);
    }
  }

  // The protective MBR and the backup table make a disk that real tools
  // accept whole; the search reads neither.
  if (BlockSize_ >= 512 && !Array.empty()) {
    std::vector<uint8_t> Mbr(512);
    const uint8_t Record[16] = {0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
    std::copy(std::begin(Record), std::end(Record), Mbr.begin() + 446);
    // The record starts at LBA 1, so its length is one less than the disk: 4095 for 4096 blocks,
    // capped at what 32 bits hold.
    PutLe<uint32_t>(Mbr, 446 + 12,
                    static_cast<uint32_t>(std::min<uint64_t>(BlockCount_ - 1, 0xFFFFFFFF)));
    Mbr[510] = 0x55;
    Mbr[511] = 0xAA;
    Disk.Write(0, Mbr);
    EFI_PARTITION_TABLE_HEADER Backup = Header;
    Backup.MyLBA = Header.AlternateLBA;
    Backup.AlternateLBA = Header.MyLBA;
    // The backup array follows the last usable block: with the defaults it fills 4063 to 4094,
    // just before the backup header at 4095.
    Backup.PartitionEntryLBA = Header.LastUsableLBA + 1;
    Disk.Write(Backup.PartitionEntryLBA * BlockSize_, Array);
    WriteHeader(Disk, Backup);
  }
}

// Takes a copy, so the caller's header keeps its values. The checksum is computed with its own
// field zeroed, as a reader will do to verify it.
void GptBuilder::WriteHeader(FakeDisk &Disk, EFI_PARTITION_TABLE_HEADER Header) const {
  Header.HeaderCRC32 = 0;
  Header.HeaderCRC32 =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(&Header), Header.HeaderSize));
  auto *Bytes = reinterpret_cast<const uint8_t *>(&Header);
  Disk.Write(Header.MyLBA * BlockSize_, {Bytes, Bytes + Header.HeaderSize});
}
