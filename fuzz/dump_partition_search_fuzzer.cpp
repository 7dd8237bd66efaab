// Fuzzes the dump partition search over up to four disks built from the
// input with the fake firmware, and checks the result against an independent
// model of the search (dump_partition_search_oracle.h) and what must hold for
// any disk.
//
// Input, read front to back (bytes past the end read as zero):
//   u8  UseCapability
//   u8  flags: bits 0-1 the disks after the first (1 to 4 disks); bits 4-6 a
//       fault to inject (none, AllocatePool, ReadDisk, HandleProtocol,
//       LocateHandleBuffer)
//   u8  the fault's call number, and bit 7 its status
//   per disk:
//     u8  block size (an index into BlockSizes), bit 4 without Disk I/O,
//         bit 5 with the partition handles firmware makes for a valid GPT,
//         bit 6 the disk's own path has no end node, bit 7 its extra handles
//         come before its own in the handle list
//     92 bytes: the GPT header, written at LBA 1
//     u16 length, then that many bytes: the entry array, written where the
//         header's PartitionEntryLBA says when that lies on the disk
//     u8  count of extra handles (up to 3), each:
//       u8 bit 0 Block I/O, bit 1 Disk I/O, bit 2 a device path, bit 3 no
//          end node, bit 6 the path begins with the path of the disk that
//          bits 4-5 name
//       u8 count of nodes (up to 7), each:
//         u8 kind: 0 any node (u8 type, u8 subtype, u16 length, body);
//            1 a hard-drive node (u8 disk, u8 entry whose unique GUID it
//            names, u8 signature type, u8 length, u8 subtype: 0 for the
//            hard drive's 1, else a media node shaped like one);
//            2 a 0x7F node (u8 subtype)
// A path without an end node is exactly the walk's 64 KiB and ends where its
// buffer ends, so any read past the bound shows under ASan; every other path
// ends with an end node.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crashdump/dump_partition_search.h"
#include "fuzz/dump_partition_search_oracle.h"
#include "tests/fake_firmware/bytes.h"
#include "tests/fake_firmware/device_path_builder.h"
#include "tests/fake_firmware/fake_disk.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/gpt_disk.h"
#include "tests/fake_firmware/scoped_firmware_pointers.h"
#include "uefi/device_path.h"

namespace {

constexpr uint32_t BlockSizes[16] = {512, 4096, 88, 87,  64,   0,    1,    520,
                                     128, 92,   96, 256, 1024, 2048, 8192, 4097};
constexpr uint64_t DiskSize = 64 << 10;
// As on a machine with little free memory: arrays of gigabytes are refused,
// while any array that fits on the disk is allocated.
constexpr UINTN PoolLimit = 4 * DiskSize;
constexpr const char *FaultServices[8] = {
    nullptr, "AllocatePool", "ReadDisk", "HandleProtocol", "LocateHandleBuffer",
    nullptr, nullptr,        nullptr};

#define CHECK(Condition)                                                                 \
  do {                                                                                   \
    if (!(Condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #Condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// A small disk's bytes in one buffer: quicker to make than sparse storage.
class FlatStorage : public DiskStorage {
 public:
  void Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const override {
    if (Length == 0) {
      return;
    }
    std::memset(Out, 0, Length);
    if (Offset < Bytes_.size()) {
      std::memcpy(Out, Bytes_.data() + Offset, std::min<uint64_t>(Length, Bytes_.size() - Offset));
    }
  }
  void Write(uint64_t Offset, uint64_t Length, const uint8_t *In) override {
    CHECK(Offset <= Bytes_.size() && Length <= Bytes_.size() - Offset);
    if (Length != 0) {
      std::memcpy(Bytes_.data() + Offset, In, Length);
    }
  }

 private:
  std::vector<uint8_t> Bytes_ = std::vector<uint8_t>(DiskSize);
};

class FuzzInput {
 public:
  FuzzInput(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  uint8_t Byte() { return Offset_ < Size_ ? Data_[Offset_++] : 0; }
  uint16_t Word() {
    const uint16_t Low = Byte();
    return static_cast<uint16_t>(Low | Byte() << 8);
  }
  std::vector<uint8_t> Bytes(size_t Count) {
    std::vector<uint8_t> Out(Count);
    for (uint8_t &B : Out) {
      B = Byte();
    }
    return Out;
  }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t Offset_ = 0;
};

// What the input says, read whole before any disk is made, so that a
// handle's path may name a partition of a disk made after it.
struct NodePlan {
  uint8_t Kind;
  uint8_t Type, SubType;  // kind 0; SubType also for kind 2
  uint16_t Length;
  std::vector<uint8_t> Body;
  uint8_t Disk, Entry, SignatureType, HardDriveLength, MediaSubType;  // kind 1
};
struct HandlePlan {
  uint8_t Protocols;
  std::vector<NodePlan> Nodes;
};
struct DiskPlan {
  uint8_t Flags;
  std::vector<uint8_t> Header;
  std::vector<uint8_t> Array;
  std::vector<HandlePlan> Handles;
};

DiskPlan ReadDiskPlan(FuzzInput &In) {
  DiskPlan Plan;
  Plan.Flags = In.Byte();
  Plan.Header = In.Bytes(92);
  Plan.Array = In.Bytes(In.Word());
  const unsigned Handles = In.Byte() % 4;
  for (unsigned H = 0; H < Handles; ++H) {
    HandlePlan Handle;
    Handle.Protocols = In.Byte();
    const unsigned Nodes = In.Byte() % 8;
    for (unsigned N = 0; N < Nodes; ++N) {
      NodePlan Node{};
      Node.Kind = In.Byte() % 3;
      if (Node.Kind == 0) {
        Node.Type = In.Byte();
        Node.SubType = In.Byte();
        Node.Length = In.Word();
        Node.Body = In.Bytes(Node.Length < 4 ? 0 : Node.Length - 4);
      } else if (Node.Kind == 1) {
        Node.Disk = In.Byte();
        Node.Entry = In.Byte();
        Node.SignatureType = In.Byte();
        Node.HardDriveLength = In.Byte();
        Node.MediaSubType = In.Byte();
      } else {
        Node.SubType = In.Byte();
      }
      Handle.Nodes.push_back(std::move(Node));
    }
    Plan.Handles.push_back(std::move(Handle));
  }
  return Plan;
}

DevicePathBuilder DiskPrefix(size_t Disk) {
  return DevicePathBuilder().Pci(0x1F, 2).Sata(static_cast<uint16_t>(Disk));
}

// Exactly the walk's 64 KiB: the bytes given, cut there or filled up to it
// with nodes, the last of which ends at the buffer's end.
std::vector<uint8_t> WithoutEndNode(std::vector<uint8_t> Bytes) {
  constexpr size_t Limit = 0x10000;
  while (Bytes.size() + 4 <= Limit) {
    size_t Node = std::min<size_t>(Limit - Bytes.size(), 0x8000);
    if (const size_t Left = Limit - Bytes.size() - Node; Left != 0 && Left < 4) {
      Node -= 4;
    }
    const size_t At = Bytes.size();
    Bytes.resize(At + Node);
    Bytes[At] = MEDIA_DEVICE_PATH;
    Bytes[At + 1] = 3;
    PutLe<uint16_t>(Bytes, At + 2, static_cast<uint16_t>(Node));
  }
  Bytes.resize(Limit);
  return Bytes;
}

// The named entry's unique GUID on that disk, or zeroes where it lies off the disk.
EFI_GUID EntryGuid(const FakeDisk &Disk, uint8_t Entry) {
  const uint32_t BlockSize = Disk.Media().BlockSize;
  const std::vector<uint8_t> Header = Disk.Read(BlockSize, 92);
  const uint64_t Offset =
      GetLe<uint64_t>(Header, 72) * BlockSize + uint64_t{Entry} * GetLe<uint32_t>(Header, 84) + 16;
  EFI_GUID Signature{};
  if (Offset <= DiskSize - sizeof(Signature)) {
    std::memcpy(&Signature, Disk.Read(Offset, sizeof(Signature)).data(), sizeof(Signature));
  }
  return Signature;
}

std::vector<uint8_t> DevicePath(const HandlePlan &Plan,
                                const std::vector<std::unique_ptr<GptDisk>> &Disks) {
  DevicePathBuilder Path;
  if (Plan.Protocols & 0x40) {
    Path = DiskPrefix((Plan.Protocols >> 4 & 3) % Disks.size());
  }
  for (const NodePlan &Node : Plan.Nodes) {
    if (Node.Kind == 0) {
      Path.Raw(Node.Type, Node.SubType, Node.Length, Node.Body);
    } else if (Node.Kind == 1) {
      const EFI_GUID Signature = EntryGuid(Disks[Node.Disk % Disks.size()]->Disk(), Node.Entry);
      const uint8_t Type = Node.SignatureType & 0x80 ? Node.SignatureType & 3 : 2;
      std::vector<uint8_t> Bytes = DevicePathBuilder().HardDrive(1, 0, 1, Signature, Type).Bytes();
      if (Node.HardDriveLength != 0) {
        PutLe<uint16_t>(Bytes, 2, Node.HardDriveLength);
        Bytes.resize(Node.HardDriveLength < 4 ? 4 : Node.HardDriveLength);
      }
      const uint8_t SubType = Node.MediaSubType != 0 ? Node.MediaSubType : MEDIA_HARDDRIVE_DP;
      Path.Raw(Bytes[0], SubType, GetLe<uint16_t>(Bytes, 2), {Bytes.begin() + 4, Bytes.end()});
    } else {
      Path.Raw(END_DEVICE_PATH_TYPE, Node.SubType, 4, {});
    }
  }
  return Plan.Protocols & 8 ? WithoutEndNode(Path.Bytes()) : Path.End();
}

std::unique_ptr<GptDisk> MakeDisk(const DiskPlan &Plan) {
  const uint32_t BlockSize = BlockSizes[Plan.Flags & 0xF];
  auto Bytes = std::make_unique<FakeDisk>(std::make_shared<FlatStorage>(), 0, DiskSize, BlockSize);
  Bytes->Write(BlockSize, Plan.Header);
  const uint64_t ArrayOffset = GetLe<uint64_t>(Plan.Header, 72) * BlockSize;
  if (ArrayOffset <= DiskSize && Plan.Array.size() <= DiskSize - ArrayOffset) {
    Bytes->Write(ArrayOffset, Plan.Array);
  }
  return std::make_unique<GptDisk>(std::move(Bytes));
}

void InstallExtraHandles(FakeFirmware &Firmware, const DiskPlan &Plan, GptDisk &Gpt,
                         const std::vector<std::unique_ptr<GptDisk>> &Disks,
                         std::vector<std::unique_ptr<FakeDisk>> *Extra) {
  for (const HandlePlan &Handle : Plan.Handles) {
    Extra->push_back(Gpt.Disk().Partition(0, DiskSize / 2));
    Extra->back()->Install(
        Firmware, Handle.Protocols & 4 ? DevicePath(Handle, Disks) : std::vector<uint8_t>{},
        Handle.Protocols & 1, Handle.Protocols & 2);
  }
}

// The disk's handles as firmware makes them, and the input's extra handles.
void InstallDisk(FakeFirmware &Firmware, const DiskPlan &Plan, size_t Index,
                 const std::vector<std::unique_ptr<GptDisk>> &Disks,
                 std::vector<std::unique_ptr<FakeDisk>> *Extra) {
  GptDisk &Gpt = *Disks[Index];
  const bool ExtraFirst = Plan.Flags & 0x80;
  if (ExtraFirst) {
    InstallExtraHandles(Firmware, Plan, Gpt, Disks, Extra);
  }
  if (Plan.Flags & 0x20) {
    Gpt.Install(Firmware, DiskPrefix(Index));
  } else {
    Gpt.InstallDisk(Firmware, DiskPrefix(Index));
  }
  if (Plan.Flags & 0x10) {
    Firmware.RemoveProtocol(Gpt.DiskHandle(), EFI_DISK_IO_PROTOCOL_GUID);
  }
  if (Plan.Flags & 0x40) {
    Firmware.RemoveProtocol(Gpt.DiskHandle(), EFI_DEVICE_PATH_PROTOCOL_GUID);
    Firmware.InstallDevicePath(Gpt.DiskHandle(), WithoutEndNode(DiskPrefix(Index).Bytes()));
  }
  if (!ExtraFirst) {
    InstallExtraHandles(Firmware, Plan, Gpt, Disks, Extra);
  }
}

// A disk is read at LBA 1 and then, only for a header the search can walk,
// at its entry array; nothing else.
void CheckReads(const FakeDisk &Disk) {
  const auto &Reads = Disk.Reads();
  CHECK(Reads.size() <= 2);
  if (Reads.empty()) {
    return;
  }
  const uint32_t BlockSize = Disk.Media().BlockSize;
  CHECK(BlockSize >= 88);
  CHECK(Reads[0].Offset == BlockSize && Reads[0].Length == BlockSize);
  if (Reads.size() == 2) {
    const std::vector<uint8_t> Header = Disk.Read(BlockSize, 92);
    CHECK(std::memcmp(Header.data(), "EFI PART", 8) == 0);
    const uint64_t Count = GetLe<uint32_t>(Header, 80), Size = GetLe<uint32_t>(Header, 84);
    CHECK(Count != 0 && Size >= 32 && Count * Size <= 0x100000);
    CHECK(Reads[1].Offset == GetLe<uint64_t>(Header, 72) * BlockSize);
    CHECK(Reads[1].Length == Count * Size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzInput In(Data, Size);
  FakeFirmware Firmware;
  ScopedFirmwarePointers Pointers(Firmware);
  Firmware.SetPoolLimit(PoolLimit);

  const uint8_t UseCapability = In.Byte();
  const uint8_t Flags = In.Byte();
  const uint8_t Fault = In.Byte();
  std::vector<DiskPlan> Plans;
  for (unsigned D = 0; D <= (Flags & 3u); ++D) {
    Plans.push_back(ReadDiskPlan(In));
  }
  std::vector<std::unique_ptr<GptDisk>> Disks;
  Disks.reserve(Plans.size());
  for (const DiskPlan &Plan : Plans) {
    Disks.push_back(MakeDisk(Plan));
  }
  std::vector<std::unique_ptr<FakeDisk>> Extra;
  for (size_t D = 0; D < Plans.size(); ++D) {
    InstallDisk(Firmware, Plans[D], D, Disks, &Extra);
  }

  const char *FaultService = FaultServices[(Flags >> 4) & 7];
  const unsigned FaultCall = (Fault & 0x1Fu) + 1;
  // Reads come in an order the model knows (per disk LBA 1, then the array).
  const bool ReadFails = FaultService != nullptr && std::strcmp(FaultService, "ReadDisk") == 0;
  const SearchVerdict Expected = ExpectedSearch(Firmware, PoolLimit, ReadFails ? FaultCall : 0);
  if (FaultService != nullptr) {
    Firmware.FailCall(FaultService, FaultCall,
                      Fault & 0x80 ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);
  }
  Firmware.ClearCalls();

  EFI_HANDLE Untouched = reinterpret_cast<EFI_HANDLE>(uintptr_t{0x0BADF00D});
  EFI_HANDLE Found = Untouched;
  const EFI_STATUS Status = FindDumpPartition(UseCapability, &Found);

  CHECK(Firmware.LivePoolCount() == 0);
  CHECK(Firmware.BadFreeCount() == 0);
  if ((UseCapability & 1) == 0) {
    CHECK(Status == EFI_UNSUPPORTED);
    CHECK(Firmware.Calls().empty());
  } else if (FaultService == nullptr || ReadFails) {
    CHECK(Status == Expected.Status);
    CHECK(Status != EFI_SUCCESS || Found == Expected.Winner);
  } else {
    // A fault may pass a disk over or end the search, never make it pick
    // a handle that names no dump partition on its own disk.
    CHECK(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_OUT_OF_RESOURCES);
    CHECK(Status != EFI_SUCCESS || std::find(Expected.Acceptable.begin(), Expected.Acceptable.end(),
                                             Found) != Expected.Acceptable.end());
  }
  if (Status != EFI_SUCCESS) {
    CHECK(Found == Untouched);
  }
  for (const auto &Disk : Disks) {
    CheckReads(Disk->Disk());
    for (const auto &Partition : Disk->Partitions()) {
      CheckReads(*Partition.Disk);
    }
  }
  for (const auto &Disk : Extra) {
    CheckReads(*Disk);
  }
  return 0;
}
