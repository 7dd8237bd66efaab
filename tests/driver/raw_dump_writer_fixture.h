// Shared by the writer's tests: a dump partition on a fake disk, the variables
// a crashed system leaves, and a check of the image that reads every field at
// the layout's byte offsets rather than through the writer's own structs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crashdump/raw_dump_writer.h"
#include "tests/fake_firmware/fake_disk.h"
#include "tests/fake_firmware/firmware_test.h"
#include "tests/support/external_guids.h"

namespace raw_dump_test {

constexpr uint64_t Page = 4096;
constexpr uint64_t HeaderBytes = 56;
constexpr uint64_t RecordBytes = 64;
constexpr uint64_t ContextRecordBytes = 1232;
// Not 1: a writer that ignores the media's id fails with EFI_MEDIA_CHANGED.
constexpr uint32_t PartitionMediaId = 0x2A;

inline uint64_t Le(const std::vector<uint8_t> &Bytes, size_t Offset, size_t Width) {
  uint64_t Value = 0;
  for (size_t Index = Width; Index-- > 0;) {
    Value = (Value << 8) | Bytes.at(Offset + Index);
  }
  return Value;
}

inline bool AllZero(const std::vector<uint8_t> &Bytes, size_t Offset, size_t Length) {
  for (size_t Index = Offset; Index < Offset + Length; ++Index) {
    if (Bytes.at(Index) != 0) {
      return false;
    }
  }
  return true;
}

// "OfflineCpuContext": Count at byte 0, junk in the unused bytes 4 to 7,
// Records distinct records from byte 8, then Extra trailing bytes.
inline std::vector<uint8_t> ContextVariable(uint32_t Count, size_t Records, size_t Extra = 0) {
  std::vector<uint8_t> Bytes(8 + Records * ContextRecordBytes + Extra, 0xDD);
  std::memcpy(Bytes.data(), &Count, sizeof(Count));
  std::memset(Bytes.data() + 4, 0xCC, 4);
  for (size_t Index = 0; Index < Records * ContextRecordBytes; ++Index) {
    Bytes[8 + Index] = static_cast<uint8_t>(Index * 7 + Index / ContextRecordBytes + 3);
  }
  return Bytes;
}

inline std::vector<uint8_t> U64Bytes(uint64_t Value) {
  std::vector<uint8_t> Bytes(8);
  std::memcpy(Bytes.data(), &Value, 8);
  return Bytes;
}

// One section as the image should hold it. Data empty with Size non-zero:
// the bytes are not checked (a virtual range has none).
struct ExpectedSection {
  uint32_t Type;
  uint64_t Size;
  uint64_t Base;          // type 1
  uint32_t ContextCount;  // type 2
  std::vector<uint8_t> Data;
};

class RawDumpWriterTest : public FirmwareTest {
 protected:
  RawDumpWriterTest() { MakePartition(64 << 20); }

  // A fresh partition handle over a disk of Size bytes; earlier ones stay valid.
  FakeDisk &MakePartition(uint64_t Size, uint32_t BlockSize = 512) {
    Disks_.push_back(std::make_unique<FakeDisk>(Size, BlockSize, PartitionMediaId));
    Disk = Disks_.back().get();
    Partition = Disk->Install(Firmware);
    return *Disk;
  }

  // Host pages whose every byte depends on the range, the page and the offset.
  EFI_PHYSICAL_ADDRESS AddRange(UINT32 Type, UINT64 Pages) {
    const uint8_t Seed = static_cast<uint8_t>(Firmware.DescriptorCount() * 53 + 11);
    return Firmware.AddHostRange(Type, Pages, [Seed](UINT64 PageIndex, uint8_t *Bytes) {
      for (size_t Index = 0; Index < Page; ++Index) {
        Bytes[Index] = static_cast<uint8_t>(Seed + PageIndex * 13 + Index * 5 + Index / 251);
      }
    });
  }

  void PutContext(std::vector<uint8_t> Variable) {
    Firmware.PutVariable(u"OfflineCpuContext", OsVendorGuid, std::move(Variable));
  }
  void PutOsData(std::vector<uint8_t> Variable) {
    Firmware.PutVariable(u"OfflineMemoryDumpOsData", OsVendorGuid, std::move(Variable));
  }

  static ExpectedSection Range(EFI_PHYSICAL_ADDRESS Base, uint64_t Pages) {
    auto *Bytes = reinterpret_cast<const uint8_t *>(Base);
    return {1, Pages * Page, Base, 0, std::vector<uint8_t>(Bytes, Bytes + Pages * Page)};
  }
  static ExpectedSection VirtualRange(EFI_PHYSICAL_ADDRESS Base, uint64_t Pages) {
    return {1, Pages * Page, Base, 0, {}};
  }
  static ExpectedSection Context(const std::vector<uint8_t> &Variable, uint32_t Count) {
    auto First = Variable.begin() + 8;
    return {2, Count * ContextRecordBytes, 0, Count,
            std::vector<uint8_t>(First,
                                 First + static_cast<std::ptrdiff_t>(Count * ContextRecordBytes))};
  }

  std::vector<uint8_t> HeaderBytesOnDisk() const { return Disk->Read(0, HeaderBytes); }

  // The writes of an image of DumpSize bytes without those of its trailer,
  // which lie from DumpSize on: the erasure of an older one after the
  // zeroing of the old header, and the new one before the header. A write
  // of 0 bytes (an empty context's) is the image's wherever it lies.
  std::vector<FakeDisk::Transfer> ImageWrites(uint64_t DumpSize) const {
    std::vector<FakeDisk::Transfer> Writes;
    for (const auto &Write : Disk->Writes()) {
      if (Write.Offset < DumpSize || Write.Length == 0) {
        Writes.push_back(Write);
      }
    }
    return Writes;
  }

  // The image on the partition is exactly the header, the records and the
  // data of Sections, every field at its offset.
  void ExpectImage(uint64_t OsData, const std::vector<ExpectedSection> &Sections) const {
    const uint64_t Count = Sections.size();
    uint64_t DumpSize = HeaderBytes + RecordBytes * Count;
    for (const auto &Section : Sections) {
      DumpSize += Section.Size;
    }
    const std::vector<uint8_t> Image = Disk->Read(0, HeaderBytes + RecordBytes * Count);

    EXPECT_EQ(std::string(Image.begin(), Image.begin() + 8), "Raw_Dmp!");
    EXPECT_EQ(Le(Image, 8, 4), 0x1000u) << "Version";
    EXPECT_EQ(Le(Image, 12, 4), 1u) << "Flags";
    EXPECT_EQ(Le(Image, 16, 8), OsData) << "OsData";
    EXPECT_EQ(Le(Image, 24, 8), 0u) << "Reserved1";
    EXPECT_EQ(Le(Image, 32, 4), 1u) << "Mode";
    EXPECT_EQ(Le(Image, 36, 8), DumpSize) << "DumpSize";
    EXPECT_EQ(Le(Image, 44, 8), 0u) << "Reserved2";
    EXPECT_EQ(Le(Image, 52, 4), Count) << "SectionCount";

    uint64_t DataOffset = HeaderBytes + RecordBytes * Count;
    for (uint64_t Index = 0; Index < Count; ++Index) {
      SCOPED_TRACE("section " + std::to_string(Index));
      const ExpectedSection &Want = Sections[Index];
      const size_t At = HeaderBytes + RecordBytes * Index;
      EXPECT_EQ(Le(Image, At + 0, 4), 1u) << "Flags";
      EXPECT_EQ(Le(Image, At + 4, 4), 0x1000u) << "Version";
      EXPECT_EQ(Le(Image, At + 8, 4), Want.Type) << "Type";
      EXPECT_EQ(Le(Image, At + 12, 8), DataOffset) << "Offset";
      EXPECT_EQ(Le(Image, At + 20, 8), Want.Size) << "Size";
      const char *Name = Want.Type == 1 ? "DDR" : "CPU";
      if (Want.Type == 1) {
        EXPECT_EQ(Le(Image, At + 28, 8), Want.Base) << "Base";
        EXPECT_TRUE(AllZero(Image, At + 36, 8)) << "bytes 36 to 43";
      } else {
        EXPECT_EQ(Le(Image, At + 28, 2), 9u) << "ArchitectureCode";
        EXPECT_EQ(Le(Image, At + 30, 4), Want.ContextCount) << "ContextCount";
        EXPECT_TRUE(AllZero(Image, At + 34, 10)) << "bytes 34 to 43";
      }
      EXPECT_EQ(std::string(Image.begin() + At + 44, Image.begin() + At + 47), Name);
      EXPECT_TRUE(AllZero(Image, At + 47, 17)) << "Name padding";
      if (!Want.Data.empty()) {
        EXPECT_TRUE(Disk->Read(DataOffset, Want.Size) == Want.Data) << "section data";
      }
      DataOffset += Want.Size;
    }
  }

  FakeDisk *Disk = nullptr;
  EFI_HANDLE Partition = nullptr;

 private:
  std::vector<std::unique_ptr<FakeDisk>> Disks_;
};

}  // namespace raw_dump_test
