#include "fuzz/dump_partition_search_oracle.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tests/fake_firmware/bytes.h"
#include "tests/fake_firmware/fake_disk.h"
#include "uefi/device_path.h"

namespace {

// The walk never reads this far from a path's start.
constexpr size_t WalkLimit = 0x10000;
constexpr uint8_t DumpType[16] = {0x23, 0xB3, 0xC9, 0x66, 0xFC, 0xF7, 0xB6, 0x48,
                                  0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28};

struct Node {
  const uint8_t *Bytes;
  size_t Offset;
  uint16_t Length;
};

// The well-formed nodes before the path's end; Ended says whether an end
// node came before a malformed node or the limit.
std::vector<Node> Nodes(const uint8_t *Path, bool *Ended) {
  std::vector<Node> Out;
  *Ended = false;
  for (size_t Offset = 0; WalkLimit - Offset >= 4;) {
    const uint8_t *At = Path + Offset;
    if (At[0] == 0x7F && At[1] == 0xFF) {
      *Ended = true;
      break;
    }
    const uint16_t Length = static_cast<uint16_t>(At[2] | At[3] << 8);
    if (Length < 4 || Length > WalkLimit - Offset) {
      break;
    }
    Out.push_back({At, Offset, Length});
    Offset += Length;
  }
  return Out;
}

// The bytes of a disk's path before its end node, when it has one.
std::optional<size_t> PrefixLength(const uint8_t *Path) {
  bool Ended = false;
  const std::vector<Node> Walked = Nodes(Path, &Ended);
  if (!Ended) {
    return std::nullopt;
  }
  return Walked.empty() ? 0 : Walked.back().Offset + Walked.back().Length;
}

// Candidate begins with the disk's Prefix bytes, node for node, and a later
// node before its end is a GUID-signature hard-drive node naming Unique.
bool NamesPartition(const uint8_t *Prefix, size_t PrefixBytes, const uint8_t *Candidate,
                    const uint8_t *Unique) {
  bool Ended = false;
  for (const Node &N : Nodes(Candidate, &Ended)) {
    if (N.Offset < PrefixBytes) {
      if (N.Length > PrefixBytes - N.Offset ||
          std::memcmp(N.Bytes, Prefix + N.Offset, N.Length) != 0) {
        return false;
      }
      continue;
    }
    if (N.Bytes[0] == 4 && N.Bytes[1] == 1 && N.Length >= 42 && N.Bytes[41] == 2 &&
        std::memcmp(N.Bytes + 24, Unique, 16) == 0) {
      return true;
    }
  }
  return false;
}

struct Handle {
  EFI_HANDLE Id;
  const FakeDisk *Media;  // its Block I/O
  const FakeDisk *Bytes;  // its Disk I/O, or null
  const uint8_t *Path;    // or null
};

// Per disk the search reads LBA 1, then its entry array: numbered in that
// order, one of these reads may be made to fail.
class Reads {
 public:
  explicit Reads(unsigned Failing) : Failing_(Failing) {}
  std::optional<std::vector<uint8_t>> Read(const FakeDisk &Disk, uint64_t Offset, uint64_t Length) {
    if (++Made_ == Failing_ || Offset > Disk.Size() || Length > Disk.Size() - Offset) {
      return std::nullopt;
    }
    return Disk.Read(Offset, Length);
  }

 private:
  unsigned Failing_;
  unsigned Made_ = 0;
};

}  // namespace

SearchVerdict ExpectedSearch(FakeFirmware &Firmware, UINTN PoolLimit, unsigned FailingRead) {
  EFI_BOOT_SERVICES *Bs = Firmware.BootServices();
  std::vector<Handle> List;
  for (EFI_HANDLE Id : Firmware.Handles()) {
    VOID *BlockIo = nullptr, *DiskIo = nullptr, *Path = nullptr;
    if (Bs->HandleProtocol(Id, &EFI_BLOCK_IO_PROTOCOL_GUID, &BlockIo) != EFI_SUCCESS) {
      continue;
    }
    Bs->HandleProtocol(Id, &EFI_DISK_IO_PROTOCOL_GUID, &DiskIo);
    Bs->HandleProtocol(Id, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path);
    List.push_back({Id, reinterpret_cast<FakeBlockIo *>(BlockIo)->Owner,
                    DiskIo ? reinterpret_cast<FakeDiskIo *>(DiskIo)->Owner : nullptr,
                    static_cast<const uint8_t *>(Path)});
  }

  SearchVerdict Verdict;
  bool Decided = false;
  Reads Disks(FailingRead);
  for (const Handle &Disk : List) {
    const uint32_t BlockSize = Disk.Media->Media().BlockSize;
    if (Disk.Bytes == nullptr || BlockSize < 88 || Disk.Path == nullptr) {
      continue;
    }
    const std::optional<size_t> Prefix = PrefixLength(Disk.Path);
    if (!Prefix || *Prefix == 0) {
      continue;
    }
    const auto Header = Disks.Read(*Disk.Bytes, BlockSize, BlockSize);
    if (!Header || std::memcmp(Header->data(), "EFI PART", 8) != 0) {
      continue;
    }
    const uint64_t Count = GetLe<uint32_t>(*Header, 80);
    const uint64_t EntrySize = GetLe<uint32_t>(*Header, 84);
    // Larger arrays than 1 MiB are no table the search reads.
    if (EntrySize < 32 || Count == 0 || Count * EntrySize > 0x100000) {
      continue;
    }
    if (Count * EntrySize > PoolLimit) {
      if (!Decided) {
        Verdict.Status = EFI_OUT_OF_RESOURCES;
        Decided = true;
      }
      continue;
    }
    const uint64_t Offset = uint64_t{BlockSize} * GetLe<uint64_t>(*Header, 72);
    const auto Array = Disks.Read(*Disk.Bytes, Offset, Count * EntrySize);
    if (!Array) {
      continue;
    }
    for (uint64_t Entry = 0; Entry < Count; ++Entry) {
      const uint8_t *Fields = Array->data() + Entry * EntrySize;
      if (std::memcmp(Fields, DumpType, 16) != 0) {
        continue;
      }
      for (const Handle &Candidate : List) {
        if (Candidate.Path == nullptr ||
            !NamesPartition(Disk.Path, *Prefix, Candidate.Path, Fields + 16)) {
          continue;
        }
        if (std::find(Verdict.Acceptable.begin(), Verdict.Acceptable.end(), Candidate.Id) ==
            Verdict.Acceptable.end()) {
          Verdict.Acceptable.push_back(Candidate.Id);
        }
        // Disks in list order, then entries, then candidates: the first match wins.
        if (!Decided) {
          Verdict.Status = EFI_SUCCESS;
          Verdict.Winner = Candidate.Id;
          Decided = true;
        }
      }
    }
  }
  return Verdict;
}
