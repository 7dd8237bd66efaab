#include "tests/fake_firmware/gpt_disk.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/fake_firmware/bytes.h"
#include "uefi/device_path.h"
#include "uefi/gpt.h"

namespace {

constexpr uint32_t HeaderSizeOffset = 12;
constexpr uint32_t HeaderCrcOffset = 16;
constexpr uint32_t MinimumHeaderSize = 92;
// Bounds the memory that a header's count and size can claim.
constexpr uint64_t MaxArrayBytes = 16 << 20;

}  // namespace

// No value means the table was rejected; an empty vector means a valid table without usable
// partitions.
std::optional<std::vector<GptPartitionEntry>> ReadPrimaryGpt(const FakeDisk &Disk) {
  const uint32_t BlockSize = Disk.Media().BlockSize;
  // Block 1 must exist and hold a minimal header, or the reads at fixed offsets below would leave
  // the buffer.
  if (BlockSize < MinimumHeaderSize || Disk.Size() < 2 * uint64_t{BlockSize}) {
    return std::nullopt;
  }
  std::vector<uint8_t> Block = Disk.Read(BlockSize, BlockSize);
  if (std::memcmp(Block.data(), EFI_PTAB_HEADER_SIGNATURE, 8) != 0) {
    return std::nullopt;
  }
  const auto HeaderSize = GetLe<uint32_t>(Block, HeaderSizeOffset);
  // The disk supplies this length, so it is bounded before use: at least 92 for the copy into
  // Fields, at most the block that was read.
  if (HeaderSize < MinimumHeaderSize || HeaderSize > BlockSize) {
    return std::nullopt;
  }
  std::vector<uint8_t> Header(Block.begin(), Block.begin() + HeaderSize);
  const auto HeaderCrc = GetLe<uint32_t>(Header, HeaderCrcOffset);
  // The stored checksum was computed with this field zero, so it is saved first and then cleared.
  PutLe<uint32_t>(Header, HeaderCrcOffset, 0);
  if (crc32(0, Header.data(), static_cast<uInt>(Header.size())) != HeaderCrc) {
    return std::nullopt;
  }

  EFI_PARTITION_TABLE_HEADER Fields;
  std::memcpy(&Fields, Header.data(), MinimumHeaderSize);
  const uint64_t BlockCount = Disk.Size() / BlockSize;
  const uint64_t ArrayBytes =
      uint64_t{Fields.NumberOfPartitionEntries} * Fields.SizeOfPartitionEntry;
  // The LBA is checked against the block count before it is multiplied, so neither the product nor
  // the subtraction can wrap. With 4096 blocks of 512 and the array at LBA 2, 2096128 bytes
  // remain, and the usual 16384 fit.
  if (Fields.SizeOfPartitionEntry < sizeof(EFI_PARTITION_ENTRY) ||
      Fields.SizeOfPartitionEntry % 8 != 0 || ArrayBytes > MaxArrayBytes ||
      Fields.PartitionEntryLBA >= BlockCount ||
      ArrayBytes > Disk.Size() - Fields.PartitionEntryLBA * BlockSize) {
    return std::nullopt;
  }
  std::vector<uint8_t> Array = Disk.Read(Fields.PartitionEntryLBA * BlockSize, ArrayBytes);
  if (crc32(0, Array.data(), static_cast<uInt>(Array.size())) != Fields.PartitionEntryArrayCRC32) {
    return std::nullopt;
  }

  std::vector<GptPartitionEntry> Entries;
  for (uint32_t Index = 0; Index < Fields.NumberOfPartitionEntries; ++Index) {
    EFI_PARTITION_ENTRY Raw;
    std::memcpy(&Raw, Array.data() + uint64_t{Index} * Fields.SizeOfPartitionEntry, sizeof(Raw));
    const bool Unused = Raw.PartitionTypeGUID == EFI_GUID{};
    // A skipped slot still uses up its index: if slots 0 and 2 are in use, the entries keep Index
    // 0 and 2 and become partitions 1 and 3.
    if (Unused || Raw.StartingLBA < Fields.FirstUsableLBA || Raw.EndingLBA > Fields.LastUsableLBA ||
        Raw.StartingLBA > Raw.EndingLBA) {
      continue;
    }
    Entries.push_back(
        {Index, Raw.PartitionTypeGUID, Raw.UniquePartitionGUID, Raw.StartingLBA, Raw.EndingLBA});
  }
  return Entries;
}

std::unique_ptr<FakeDisk> LoadDiskImage(const std::string &Path, uint32_t BlockSize) {
  // Opened at the end so that tellg gives the size; the seek to 0 must precede the first read.
  std::ifstream File(Path, std::ios::binary | std::ios::ate);
  if (!File) {
    throw std::runtime_error("cannot open disk image " + Path);
  }
  const uint64_t Size = static_cast<uint64_t>(File.tellg());
  File.seekg(0);
  auto Disk = std::make_unique<FakeDisk>(Size, BlockSize);
  // Sparse storage keeps only the chunks that hold a non-zero byte.
  std::vector<uint8_t> Chunk(1 << 20);
  for (uint64_t Offset = 0; Offset < Size; Offset += Chunk.size()) {
    // Shortens the last chunk: an image of 2.5 MiB is read as 1, 1 and 0.5 MiB, which brings
    // Offset exactly to Size.
    Chunk.resize(std::min<uint64_t>(Chunk.size(), Size - Offset));
    File.read(reinterpret_cast<char *>(Chunk.data()), static_cast<std::streamsize>(Chunk.size()));
    if (std::any_of(Chunk.begin(), Chunk.end(), [](uint8_t Byte) { return Byte != 0; })) {
      Disk->Write(Offset, Chunk);
    }
  }
  return Disk;
}

GptDisk::GptDisk(std::unique_ptr<FakeDisk> Disk) : Disk_(std::move(Disk)) {}

void GptDisk::Install(FakeFirmware &Firmware, const DevicePathBuilder &Prefix) {
  InstallDisk(Firmware, Prefix);
  for (const GptPartitionEntry &Entry : Entries_) {
    InstallPartition(Firmware, Entry);
  }
}

EFI_HANDLE GptDisk::InstallDisk(FakeFirmware &Firmware, const DevicePathBuilder &Prefix) {
  Prefix_ = Prefix;
  DevicePathBuilder Path = Prefix;
  // End() is called on a copy, while Prefix_ stays open for InstallPartition to append to.
  DiskHandle_ = Disk_->Install(Firmware, Path.End());
  Entries_ = ReadPrimaryGpt(*Disk_).value_or(std::vector<GptPartitionEntry>{});
  return DiskHandle_;
}

EFI_HANDLE GptDisk::InstallPartition(FakeFirmware &Firmware, const GptPartitionEntry &Entry) {
  const uint64_t BlockSize = Disk_->Media().BlockSize;
  // LastLba is inclusive, so 34 to 2081 is 2048 blocks. Entry must not end before it starts, or
  // the count would wrap.
  const uint64_t Blocks = Entry.LastLba - Entry.FirstLba + 1;
  auto Part = Disk_->Partition(Entry.FirstLba * BlockSize, Blocks * BlockSize);
  DevicePathBuilder Path = Prefix_;
  // Hard drive nodes number partitions from 1, the array's slots from 0.
  Path.HardDrive(Entry.Index + 1, Entry.FirstLba, Blocks, Entry.Unique, SIGNATURE_TYPE_GUID);
  EFI_HANDLE Handle = Part->Install(Firmware, Path.End());
  // Keeps the partition's disk alive alongside its handle for as long as this GptDisk lives.
  Partitions_.push_back({Entry, std::move(Part), Handle});
  return Handle;
}

// Finds only partitions already installed and returns null for others. If two share a unique GUID,
// the one installed first wins.
EFI_HANDLE GptDisk::PartitionHandle(const EFI_GUID &Unique) const {
  for (const Partition &P : Partitions_) {
    if (P.Entry.Unique == Unique) {
      return P.Handle;
    }
  }
  return nullptr;
}

void GptDisk::WithholdDiskIo(FakeFirmware &Firmware, const EFI_GUID &Unique,
                             EFI_HANDLE ConnectedBy) {
  for (const Partition &P : Partitions_) {
    if (P.Entry.Unique != Unique) {
      continue;
    }
    Firmware.RemoveProtocol(P.Handle, EFI_DISK_IO_PROTOCOL_GUID);
    if (ConnectedBy != nullptr) {
      Firmware.OnConnect(ConnectedBy, [&Firmware, Handle = P.Handle, Disk = P.Disk.get()] {
        Firmware.InstallProtocol(Handle, EFI_DISK_IO_PROTOCOL_GUID, Disk->DiskIo());
      });
    }
    return;
  }
  throw std::logic_error("no partition handle to withhold Disk I/O from");
}
