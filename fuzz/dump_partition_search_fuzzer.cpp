// Fuzzes the dump partition search over one or two disks built from the
// input with the fake firmware, and checks what must hold for any disk.
//
// Input, read front to back (bytes past the end read as zero):
//   u8  UseCapability
//   u8  flags: bit 0 a second disk; bits 4-6 a fault to inject (none,
//       AllocatePool, ReadDisk, HandleProtocol, LocateHandleBuffer)
//   u8  the fault's call number, and bit 7 its status
//   per disk:
//     u8  block size (an index into BlockSizes), bit 4 without Disk I/O,
//         bit 5 with the partition handles firmware makes for a valid GPT
//     92 bytes: the GPT header, written at LBA 1
//     u16 length, then that many bytes: the entry array, written where the
//         header's PartitionEntryLBA says when that lies on the disk
//     u8  count of extra handles (up to 3), each:
//       u8 bit 0 Block I/O, bit 1 Disk I/O, bit 2 a device path
//       u8 count of nodes (up to 7), each:
//         u8 kind: 0 any node (u8 type, u8 subtype, u16 length, body);
//            1 a hard-drive node (u8 entry whose unique GUID it names,
//            u8 signature type, u8 length); 2 a 0x7F node (u8 subtype)
//       the path always ends with an end node, so the walk stays in its bytes
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crashdump/dump_partition_search.h"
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

struct Disk {
  std::unique_ptr<GptDisk> Gpt;
  std::vector<std::unique_ptr<FakeDisk>> Extra;
};

std::vector<uint8_t> HardDriveNode(FuzzInput &In, const FakeDisk &Bytes) {
  const uint32_t BlockSize = Bytes.Media().BlockSize;
  const std::vector<uint8_t> Header = Bytes.Read(BlockSize, 92);
  const uint64_t EntryOffset = GetLe<uint64_t>(Header, 72) * BlockSize +
                               uint64_t{In.Byte()} * GetLe<uint32_t>(Header, 84) + 16;
  EFI_GUID Signature{};
  if (EntryOffset <= DiskSize - sizeof(Signature)) {
    std::memcpy(&Signature, Bytes.Read(EntryOffset, sizeof(Signature)).data(), sizeof(Signature));
  }
  const uint8_t Type = In.Byte();
  const uint8_t Length = In.Byte();
  std::vector<uint8_t> Node =
      DevicePathBuilder().HardDrive(1, 0, 1, Signature, Type & 0x80 ? Type & 3 : 2).Bytes();
  if (Length != 0) {
    PutLe<uint16_t>(Node, 2, Length);
    Node.resize(Length < 4 ? 4 : Length);
  }
  return Node;
}

std::vector<uint8_t> DevicePath(FuzzInput &In, const FakeDisk &Bytes) {
  DevicePathBuilder Path;
  const unsigned Nodes = In.Byte() % 8;
  for (unsigned N = 0; N < Nodes; ++N) {
    switch (In.Byte() % 3) {
      case 0: {
        const uint8_t Type = In.Byte(), SubType = In.Byte();
        const uint16_t Length = In.Word();
        Path.Raw(Type, SubType, Length, In.Bytes(Length < 4 ? 0 : Length - 4));
        break;
      }
      case 1: {
        std::vector<uint8_t> Node = HardDriveNode(In, Bytes);
        Path.Raw(Node[0], Node[1], GetLe<uint16_t>(Node, 2), {Node.begin() + 4, Node.end()});
        break;
      }
      default:
        Path.Raw(END_DEVICE_PATH_TYPE, In.Byte(), 4, {});
    }
  }
  return Path.End();
}

Disk BuildDisk(FuzzInput &In, FakeFirmware &Firmware, uint16_t Port) {
  const uint8_t Flags = In.Byte();
  const uint32_t BlockSize = BlockSizes[Flags & 0xF];
  auto Bytes = std::make_unique<FakeDisk>(std::make_shared<FlatStorage>(), 0, DiskSize, BlockSize);
  Bytes->Write(BlockSize, In.Bytes(92));
  const std::vector<uint8_t> Array = In.Bytes(In.Word());
  const uint64_t ArrayOffset = GetLe<uint64_t>(Bytes->Read(BlockSize, 92), 72) * BlockSize;
  if (ArrayOffset <= DiskSize && Array.size() <= DiskSize - ArrayOffset) {
    Bytes->Write(ArrayOffset, Array);
  }

  Disk Made;
  Made.Gpt = std::make_unique<GptDisk>(std::move(Bytes));
  const DevicePathBuilder Prefix = DevicePathBuilder().Pci(0x1F, 2).Sata(Port);
  if (Flags & 0x20) {
    Made.Gpt->Install(Firmware, Prefix);
  } else {
    Made.Gpt->InstallDisk(Firmware, Prefix);
  }
  if (Flags & 0x10) {
    Firmware.RemoveProtocol(Made.Gpt->DiskHandle(), EFI_DISK_IO_PROTOCOL_GUID);
  }
  const unsigned Handles = In.Byte() % 4;
  for (unsigned H = 0; H < Handles; ++H) {
    const uint8_t Protocols = In.Byte();
    std::vector<uint8_t> Path = DevicePath(In, Made.Gpt->Disk());
    Made.Extra.push_back(Made.Gpt->Disk().Partition(0, DiskSize / 2));
    Made.Extra.back()->Install(Firmware, Protocols & 4 ? Path : std::vector<uint8_t>{},
                               Protocols & 1, Protocols & 2);
  }
  return Made;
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
    CHECK(Count != 0 && Size >= 32 && Count * Size <= 0xFFFFFFFFu);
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
  std::vector<Disk> Disks;
  Disks.push_back(BuildDisk(In, Firmware, 0));
  if (Flags & 1) {
    Disks.push_back(BuildDisk(In, Firmware, 1));
  }
  if (const char *Service = FaultServices[(Flags >> 4) & 7]) {
    Firmware.FailCall(Service, (Fault & 0x1F) + 1,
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
  } else {
    CHECK(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_OUT_OF_RESOURCES);
  }
  if (Status == EFI_SUCCESS) {
    const auto &Handles = Firmware.Handles();
    CHECK(std::find(Handles.begin(), Handles.end(), Found) != Handles.end());
  } else {
    CHECK(Found == Untouched);
  }
  for (const Disk &D : Disks) {
    CheckReads(D.Gpt->Disk());
    for (const auto &Partition : D.Gpt->Partitions()) {
      CheckReads(*Partition.Disk);
    }
    for (const auto &Extra : D.Extra) {
      CheckReads(*Extra);
    }
  }
  return 0;
}
