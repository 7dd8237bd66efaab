#include "tools/rawdump/image/dump_location.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "format/dump_partition_type.h"
#include "format/raw_dump_format.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/dump_image.h"
#include "uefi/gpt.h"

namespace {

// The bytes of the header that its CRC covers at the least.
constexpr uint32_t GptHeaderMinimumSize = 92;
// The signature (8 bytes), revision (4) and header size (4) come before the CRC field.
constexpr uint32_t GptHeaderCrcOffset = 16;

// Filled by CheckGpt only when every check has passed. HeaderOffset is in bytes from the input's
// start, for messages.
struct GptTable {
  uint32_t BlockSize;
  uint64_t HeaderOffset;
  EFI_PARTITION_TABLE_HEADER Header;
};

// A read that fails counts as no signature, so callers may probe offsets near the end of the
// input.
bool HasSignature(const ByteView &Input, uint64_t Offset, std::span<const uint8_t, 8> Signature) {
  std::array<uint8_t, 8> Bytes{};
  return Input.ReadInto(Offset, Bytes) && std::equal(Bytes.begin(), Bytes.end(), Signature.begin());
}

// Works through the range in chunks of at most 1 MiB, passing the running CRC back to zlib, so
// memory use does not grow with the entry array. A Length of 0 gives 0. The caller must have
// checked that the range lies in the input, as the result of ReadInto is not looked at.
uint32_t CrcOfRange(const ByteView &Input, uint64_t Offset, uint64_t Length) {
  std::vector<uint8_t> Chunk(std::min<uint64_t>(Length, 1 << 20));
  uint32_t Crc = 0;
  while (Length != 0) {
    const size_t Count = std::min<uint64_t>(Length, Chunk.size());
    Input.ReadInto(Offset, std::span(Chunk).first(Count));
    Crc = static_cast<uint32_t>(crc32(Crc, Chunk.data(), static_cast<uInt>(Count)));
    Offset += Count;
    Length -= Count;
  }
  return Crc;
}

// Why the GPT header at Lba is unusable, or nothing when it holds, with its
// entry array, inside the input and matching both CRCs.
std::optional<std::string> CheckGpt(const ByteView &Input, uint32_t BlockSize, uint64_t Lba,
                                    GptTable &Table) {
  const uint64_t Offset = Lba * BlockSize;
  auto Header = Input.ReadAt<EFI_PARTITION_TABLE_HEADER>(Offset);
  if (!Header || !HasSignature(Input, Offset, EFI_PTAB_HEADER_SIGNATURE)) {
    return fmt::format("no GPT header at offset {:#x}", Offset);
  }
  const auto Where = fmt::format("GPT header at offset {:#x}", Offset);
  // The lower bound keeps the CRC field inside the buffer that is patched below; the upper bound
  // limits that buffer to one block.
  if (Header->HeaderSize < GptHeaderMinimumSize || Header->HeaderSize > BlockSize) {
    return fmt::format("{}: HeaderSize {} is not between 92 and the block size {}", Where,
                       Header->HeaderSize, BlockSize);
  }
  std::vector<uint8_t> Bytes(Header->HeaderSize);
  if (!Input.ReadInto(Offset, Bytes)) {
    return fmt::format("{}: cut short by the end of the input", Where);
  }
  // The stored CRC was computed with its own field set to zero, so the field is cleared in this
  // copy; Header still holds the value to compare with.
  std::fill_n(Bytes.begin() + GptHeaderCrcOffset, sizeof(UINT32), 0);
  if (crc32(0, Bytes.data(), static_cast<uInt>(Bytes.size())) != Header->HeaderCRC32) {
    return fmt::format("{}: HeaderCRC32 {:#010x} does not match the header", Where,
                       Header->HeaderCRC32);
  }
  // A header names the block it was written for, so a backup header copied to LBA 1 is refused
  // even though its CRC matches.
  if (Header->MyLBA != Lba) {
    return fmt::format("{}: MyLBA {} is not its own LBA {}", Where, Header->MyLBA, Lba);
  }
  // FindPartition steps through the array by this size and reads a whole EFI_PARTITION_ENTRY at
  // each step, so a smaller one would make entries overlap.
  if (Header->SizeOfPartitionEntry < sizeof(EFI_PARTITION_ENTRY) ||
      Header->SizeOfPartitionEntry % 8 != 0) {
    return fmt::format("{}: SizeOfPartitionEntry {} is not a multiple of 8 of at least 128", Where,
                       Header->SizeOfPartitionEntry);
  }
  // Widened to 64 bits, as the product of two 32-bit fields can exceed 32. A usual table of 128
  // entries of 128 bytes takes 16384.
  const uint64_t ArrayBytes =
      uint64_t{Header->NumberOfPartitionEntries} * Header->SizeOfPartitionEntry;
  uint64_t ArrayOffset = 0;
  // The LBA comes from the disk, and a product that wrapped could land inside the input and pass
  // the bounds check.
  if (__builtin_mul_overflow(Header->PartitionEntryLBA, BlockSize, &ArrayOffset) ||
      !Input.Contains(ArrayOffset, ArrayBytes)) {
    return fmt::format("{}: the entry array of {} bytes at LBA {} lies outside the input", Where,
                       ArrayBytes, Header->PartitionEntryLBA);
  }
  if (CrcOfRange(Input, ArrayOffset, ArrayBytes) != Header->PartitionEntryArrayCRC32) {
    return fmt::format("{}: PartitionEntryArrayCRC32 {:#010x} does not match the entries", Where,
                       Header->PartitionEntryArrayCRC32);
  }
  Table = {BlockSize, Offset, *Header};
  return std::nullopt;
}

constexpr char LostTableHint[] =
    "'rawdump scan' looks for the image without the table, and --offset reads it";

// A GPT disk's first block: an MBR whose one record, of type 0xEE, covers the disk.
bool HasProtectiveMbr(const ByteView &Input) {
  // The four 16-byte records start at byte 446 and hold their type at byte 4, so the types are at
  // 450, 466, 482 and 498. The bytes 55 AA at 510 read as 0xAA55 in little-endian order.
  constexpr uint64_t RecordsOffset = 446, RecordSize = 16, TypeOffset = 4;
  constexpr uint8_t ProtectiveType = 0xEE;
  const auto Signature = Input.ReadAt<uint16_t>(510);
  if (!Signature || *Signature != 0xAA55) {
    return false;
  }
  for (uint64_t Record = 0; Record < 4; ++Record) {
    const auto Type = Input.ReadAt<uint8_t>(RecordsOffset + Record * RecordSize + TypeOffset);
    if (Type && *Type == ProtectiveType) {
      return true;
    }
  }
  return false;
}

// The primary table, else the backup in the last block, with a notice that
// says so; nothing when neither block holds a GPT signature and no protective
// MBR says there should be one. A signature whose table is broken throws.
std::optional<GptTable> FindGpt(const ByteView &Input, std::optional<uint32_t> DeviceBlockSize,
                                std::vector<std::string> &Notices) {
  // A file does not tell the block size of the disk it was copied from, so both common sizes are
  // tried; a size reported by the source replaces the guess.
  std::vector<uint32_t> BlockSizes = {512, 4096};
  if (DeviceBlockSize) {
    BlockSizes = {*DeviceBlockSize};
  }
  std::optional<std::string> FirstProblem;
  for (uint32_t BlockSize : BlockSizes) {
    // The MBR, the primary header and the backup header need a block each. This also makes Backup
    // at least 2, so it is never the same block as LBA 1.
    if (Input.Size() / BlockSize < 3) {
      continue;
    }
    // A partial block at the end is ignored: 1 GiB in 512-byte blocks gives 2097152 blocks and a
    // backup at LBA 2097151.
    const uint64_t Backup = Input.Size() / BlockSize - 1;
    std::optional<std::string> PrimaryProblem;
    for (uint64_t Lba : {uint64_t{1}, Backup}) {
      GptTable Table{};
      const bool Signed = HasSignature(Input, Lba * BlockSize, EFI_PTAB_HEADER_SIGNATURE);
      auto Problem = Signed ? CheckGpt(Input, BlockSize, Lba, Table)
                            : fmt::format("no GPT header at offset {:#x}", Lba * BlockSize);
      if (!Problem) {
        // LBA 1 is tried first and returns if it holds, so PrimaryProblem is set by the time the
        // backup is reached.
        if (Lba == Backup) {
          Notices.push_back(
              fmt::format("the primary GPT is unusable ({}): reading the backup at offset {:#x}",
                          *PrimaryProblem, Table.HeaderOffset));
        }
        return Table;
      }
      if (Lba == 1) {
        PrimaryProblem = Problem;
      }
      // Only a block that carries the signature is evidence of a broken table. The first such
      // problem is kept, but the search goes on, since the backup or the other block size may
      // still give a good table.
      if (Signed) {
        FirstProblem = FirstProblem.value_or(*Problem);
      }
    }
  }
  if (FirstProblem) {
    throw RawdumpError(fmt::format("{}; {}", *FirstProblem, LostTableHint));
  }
  if (HasProtectiveMbr(Input)) {
    throw RawdumpError(fmt::format(
        "the protective MBR says this is a GPT disk, but neither its first nor its last block "
        "holds a GPT header; {}",
        LostTableHint));
  }
  return std::nullopt;
}

// Data1 to Data3 are printed as numbers and Data4 byte by byte, its first two bytes forming the
// fourth group.
std::string GuidText(const EFI_GUID &Guid) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1],
                     Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
                     Guid.Data4[7]);
}

// The UEFI specification marks an unused entry with a type GUID of all zeros.
bool IsUnused(const EFI_GUID &Type) {
  constexpr EFI_GUID Unused{};
  return std::memcmp(&Type, &Unused, sizeof(EFI_GUID)) == 0;
}

DumpLocation PartitionOf(const ByteView &Input, const GptTable &Table, uint32_t Index,
                         const EFI_PARTITION_ENTRY &Entry) {
  const uint32_t Number = Index + 1;
  const uint64_t DiskBlocks = Input.Size() / Table.BlockSize;
  if (Entry.StartingLBA > Entry.EndingLBA || Entry.EndingLBA >= DiskBlocks) {
    throw RawdumpError(
        fmt::format("GPT partition {}: LBAs {} to {} do not lie on a disk of {} blocks", Number,
                    Entry.StartingLBA, Entry.EndingLBA, DiskBlocks));
  }
  const uint64_t Blocks = Entry.EndingLBA - Entry.StartingLBA + 1;
  auto Image = Input.Slice(Entry.StartingLBA * Table.BlockSize, Blocks * Table.BlockSize);
  const bool OfDumpType =
      std::memcmp(&Entry.PartitionTypeGUID, &DumpPartitionTypeGuid, sizeof(EFI_GUID)) == 0;
  return {*Image,
          GptPartition{Number, Table.BlockSize, Entry.StartingLBA, Entry.EndingLBA,
                       GuidText(Entry.PartitionTypeGUID), OfDumpType},
          {}};
}

std::string HoldsText(const DumpImage &Image) {
  if (Image.Valid()) {
    return "a valid dump";
  }
  return Image.Problem->NoDump ? "no dump" : "a broken dump";
}

// The driver writes to the first dump partition it finds, but a disk moved
// between machines, or a partition added later, can leave the dump on another.
DumpLocation ChooseAmong(std::vector<DumpLocation> Found) {
  // A single candidate is returned without reading its image and without a notice, as there is no
  // choice to explain.
  if (Found.size() == 1) {
    return std::move(Found.front());
  }
  std::vector<std::string> Holdings;
  std::optional<size_t> Chosen;
  for (size_t At = 0; At < Found.size(); ++At) {
    const DumpImage Image = ReadDumpImage(Found[At].Image);
    if (!Chosen && Image.Valid()) {
      Chosen = At;
    }
    Holdings.push_back(
        fmt::format("partition {} holds {}", Found[At].Partition->Number, HoldsText(Image)));
  }
  // The first valid dump in table order wins. If none is valid the first partition is taken, so
  // that the reader has an image whose problem it can report.
  DumpLocation Location = std::move(Found[Chosen.value_or(0)]);
  Location.Notices.push_back(fmt::format("{} dump partitions: {}; reading partition {}",
                                         Found.size(), fmt::join(Holdings, ", "),
                                         Location.Partition->Number));
  return Location;
}

DumpLocation FindPartition(const ByteView &Input, const GptTable &Table,
                           std::optional<uint32_t> Number) {
  const auto &Header = Table.Header;
  const uint64_t ArrayOffset = Header.PartitionEntryLBA * Table.BlockSize;
  // CheckGpt put the whole array inside the input, and entries are at least 128 bytes apart.
  auto EntryAt = [&](uint32_t Index) {
    return *Input.ReadAt<EFI_PARTITION_ENTRY>(ArrayOffset +
                                              uint64_t{Index} * Header.SizeOfPartitionEntry);
  };
  if (Number) {
    // The range tests must come before EntryAt, which dereferences its read. The type is only
    // checked for being in use, so a number can select a partition that is not of the dump type.
    if (*Number == 0 || *Number > Header.NumberOfPartitionEntries ||
        IsUnused(EntryAt(*Number - 1).PartitionTypeGUID)) {
      throw RawdumpError(fmt::format("GPT header at offset {:#x}: there is no partition {}",
                                     Table.HeaderOffset, *Number));
    }
    return PartitionOf(Input, Table, *Number - 1, EntryAt(*Number - 1));
  }
  std::vector<DumpLocation> Found;
  for (uint32_t Index = 0; Index < Header.NumberOfPartitionEntries; ++Index) {
    const EFI_PARTITION_ENTRY Entry = EntryAt(Index);
    if (std::memcmp(&Entry.PartitionTypeGUID, &DumpPartitionTypeGuid, sizeof(EFI_GUID)) == 0) {
      Found.push_back(PartitionOf(Input, Table, Index, Entry));
    }
  }
  if (Found.empty()) {
    throw RawdumpError(fmt::format("GPT header at offset {:#x}: no dump partition (type {})",
                                   Table.HeaderOffset, GuidText(DumpPartitionTypeGuid)));
  }
  return ChooseAmong(std::move(Found));
}

}  // namespace

DumpLocation LocateDump(const ByteSource &Source, std::optional<uint32_t> Number,
                        std::optional<uint64_t> Offset) {
  const ByteView Input(Source);
  if (Offset) {
    // An offset equal to the input's size is accepted and gives an empty view.
    if (*Offset > Input.Size()) {
      throw RawdumpError(
          fmt::format("--offset {:#x} lies past the input's end at {:#x}", *Offset, Input.Size()));
    }
    return {*Input.Slice(*Offset, Input.Size() - *Offset), std::nullopt, {}};
  }
  // A partition number means the input is to be read as a disk, so the signature at its start is
  // then not consulted.
  if (!Number && HasSignature(Input, 0, RawDumpSignature)) {
    return {Input, std::nullopt, {}};
  }
  std::vector<std::string> Notices;
  const auto Table = FindGpt(Input, Source.BlockSize(), Notices);
  if (!Table) {
    if (Number) {
      throw RawdumpError(fmt::format(
          "--partition {} asks for a whole disk, and this input holds no GPT", *Number));
    }
    // With neither a table nor a signature, the whole input is returned as it is; ReadDumpImage
    // then reports that it holds no dump.
    return {Input, std::nullopt, {}};
  }
  DumpLocation Location = FindPartition(Input, *Table, Number);
  // Puts the notice about the backup table before the one about the choice of partition, in the
  // order the decisions were made.
  Notices.insert(Notices.end(), Location.Notices.begin(), Location.Notices.end());
  Location.Notices = std::move(Notices);
  return Location;
}

// Returns nothing when the image starts at the input's first byte and came from no partition,
// since there is then no place to name.
std::string PlaceText(const DumpLocation &Location) {
  if (Location.Partition) {
    return fmt::format("GPT partition {} at disk offset {:#x}", Location.Partition->Number,
                       Location.Image.Start());
  }
  if (Location.Image.Start() != 0) {
    return fmt::format("disk offset {:#x}", Location.Image.Start());
  }
  return "";
}

// Ends with a colon and a space so that it can be put directly before a message, and is empty in
// the same case as PlaceText.
std::string WherePrefix(const DumpLocation &Location) {
  if (Location.Partition) {
    return fmt::format("GPT partition {}: ", Location.Partition->Number);
  }
  if (Location.Image.Start() != 0) {
    return fmt::format("disk offset {:#x}: ", Location.Image.Start());
  }
  return "";
}
