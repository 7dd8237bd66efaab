// The fake's firmware-made disks: our GPT reader and writer against sgdisk,
// and the handles and device paths firmware installs for a disk.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fake_firmware/bytes.h"
#include "tests/fake_firmware/device_path_builder.h"
#include "tests/fake_firmware/disk_image_file.h"
#include "tests/fake_firmware/gpt_builder.h"
#include "tests/fake_firmware/gpt_disk.h"
#include "uefi/block_io.h"
#include "uefi/device_path.h"
#include "uefi/disk_io.h"

namespace {

// A GUID's text form gives its first three groups as numbers and the rest as bytes in order, so
// these constants match the strings passed to sgdisk below.
constexpr EFI_GUID DumpType = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};
constexpr EFI_GUID EspType = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr EFI_GUID LinuxType = {
    0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
constexpr EFI_GUID FirstUnique = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID SecondUnique = {
    0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

bool SameEntry(const GptPartitionEntry &A, const GptPartitionEntry &B) {
  return A.Index == B.Index && A.Type == B.Type && A.Unique == B.Unique &&
         A.FirstLba == B.FirstLba && A.LastLba == B.LastLba;
}

// Copies Length bytes of the path installed on Handle without looking for its end node, so Length
// must not exceed the installed path.
std::vector<uint8_t> PathOf(FakeFirmware &Firmware, EFI_HANDLE Handle, size_t Length) {
  VOID *Path = nullptr;
  EXPECT_EQ(Firmware.BootServices()->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Path),
            EFI_SUCCESS);
  auto *Bytes = static_cast<const uint8_t *>(Path);
  return {Bytes, Bytes + Length};
}

TEST(FakeGptDiskTest, OurReaderSeesWhatSgdiskWrote) {
  DiskImageFile Image(8 << 20);
  // A table of 64 entries at block 40, with partition numbers 1 and 5 so that unused entries lie
  // between; a reader that stops at the first hole fails.
  ASSERT_TRUE(Image.RunOn(SGDISK_PATH, {"-S", "64", "-j", "40",                          //
                                        "-n", "1:2048:+1M", "-t", "1:EF00",              //
                                        "-u", "1:11111111-2222-3333-4444-555555555555",  //
                                        "-n", "5:6144:+2M", "-t",
                                        "5:66C9B323-F7FC-48B6-BF96-6F32E335A428",  //
                                        "-u", "5:AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}));
  auto Disk = LoadDiskImage(Image.Path());
  auto Entries = ReadPrimaryGpt(*Disk);
  ASSERT_TRUE(Entries);
  ASSERT_EQ(Entries->size(), 2u);
  // sgdisk numbers from 1 and Index from 0, so partition 5 is entry 4. Its 2 MiB are 4096 blocks
  // of 512 bytes: 6144 + 4096 - 1 = 10239.
  EXPECT_TRUE(SameEntry((*Entries)[0], {0, EspType, FirstUnique, 2048, 4095}));
  EXPECT_TRUE(SameEntry((*Entries)[1], {4, DumpType, SecondUnique, 6144, 10239}));
  // Where sgdisk put the array, with its count and entry size.
  std::vector<uint8_t> Header = Disk->Read(512, 92);
  // The header sits in block 1; its bytes 72, 80 and 84 hold the array's first block, the entry
  // count and the entry size.
  EXPECT_EQ(GetLe<uint64_t>(Header, 72), 40u);
  EXPECT_EQ(GetLe<uint32_t>(Header, 80), 64u);
  EXPECT_EQ(GetLe<uint32_t>(Header, 84), 128u);
}

TEST(FakeGptDiskTest, SgdiskFindsNoFaultInWhatOurBuilderWrote) {
  GptBuilder Builder(512, 8192);
  Builder.Add(LinuxType, FirstUnique, 2048, 4095).Add(DumpType, SecondUnique, 4096, 6143);
  auto Disk = Builder.Build();
  // The image has exactly the disk's size because a GPT keeps its backup header in the last block,
  // where sgdisk looks for it.
  DiskImageFile Image(Disk->Size());
  {
    std::vector<uint8_t> Bytes = Disk->Read(0, Disk->Size());
    // Opened for update so the file keeps its size, and closed before sgdisk runs so that buffered
    // bytes have reached it.
    FILE *File = std::fopen(Image.Path().c_str(), "r+b");
    ASSERT_NE(File, nullptr);
    std::fwrite(Bytes.data(), 1, Bytes.size(), File);
    std::fclose(File);
  }
  // sgdisk exits non-zero when a header, array or CRC is wrong.
  auto Verified = Image.RunOn(SGDISK_PATH, {"-v"});
  ASSERT_TRUE(Verified);
  EXPECT_NE(Verified->find("No problems found"), std::string::npos) << *Verified;
  auto Second = Image.RunOn(SGDISK_PATH, {"-i", "2"});
  ASSERT_TRUE(Second);
  EXPECT_NE(Second->find("66C9B323-F7FC-48B6-BF96-6F32E335A428"), std::string::npos) << *Second;
  EXPECT_NE(Second->find("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), std::string::npos) << *Second;
  EXPECT_NE(Second->find("First sector: 4096"), std::string::npos) << *Second;
}

TEST(FakeGptDiskTest, FirmwareDistrustsABrokenTable) {
  struct Case {
    const char *Name;
    void (*Break)(FakeDisk &);
  };
  // The header and array cases leave the signature alone, so it takes the CRCs to catch them.
  const Case Cases[] = {
      {"header byte", [](FakeDisk &D) { D.Write(512 + 40, {0x99}); }},
      {"array byte", [](FakeDisk &D) { D.Write(1024 + 200, {0x99}); }},
      {"signature", [](FakeDisk &D) { D.Write(512, {'X'}); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Disk = GptBuilder().Add(DumpType, FirstUnique, 2048, 2055).Build();
    // The table is accepted before the damage, so the later refusal comes from the changed byte.
    ASSERT_TRUE(ReadPrimaryGpt(*Disk));
    C.Break(*Disk);
    EXPECT_FALSE(ReadPrimaryGpt(*Disk));
  }
}

TEST(FakeGptDiskTest, InstallMakesADiskHandleThenOnePerPartition) {
  FakeFirmware Firmware;
  // The empty type GUID marks the second entry unused. It shares SecondUnique with the third, so a
  // handle made for it would confuse the lookup by GUID.
  GptDisk Disk(GptBuilder(4096, 1024)
                   .Add(LinuxType, FirstUnique, 16, 31)
                   .Add(EFI_GUID{}, SecondUnique, 32, 33)  // unused: no handle
                   .Add(DumpType, SecondUnique, 64, 127)
                   .Build());
  // Written through the whole disk at block 64, where the dump partition starts, and read back
  // below at offset 0 of the partition.
  Disk.Disk().Write(uint64_t{64} * 4096, {0xD0, 0x0D});
  const DevicePathBuilder Prefix = DevicePathBuilder().Pci(0x1F, 2).Sata(3);
  Disk.Install(Firmware, Prefix);

  ASSERT_EQ(Disk.Partitions().size(), 2u);
  ASSERT_EQ(Firmware.Handles().size(), 3u);
  EXPECT_EQ(Firmware.Handles()[0], Disk.DiskHandle());
  EXPECT_EQ(Firmware.Handles()[2], Disk.PartitionHandle(SecondUnique));

  // Prefix carries no end node, since installing adds one; the expected path appends it to a copy.
  std::vector<uint8_t> DiskPath = DevicePathBuilder(Prefix).End();
  EXPECT_EQ(PathOf(Firmware, Disk.DiskHandle(), DiskPath.size()), DiskPath);
  std::vector<uint8_t> DumpPath = PathOf(Firmware, Disk.PartitionHandle(SecondUnique),
                                         Prefix.Bytes().size() + sizeof(HARDDRIVE_DEVICE_PATH) + 4);
  HARDDRIVE_DEVICE_PATH Node;
  std::memcpy(&Node, DumpPath.data() + Prefix.Bytes().size(), sizeof(Node));
  EXPECT_EQ(Node.Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(Node.Header.SubType, MEDIA_HARDDRIVE_DP);
  EXPECT_EQ(Node.Header.Length[0], 42);
  // The number follows the array position, not the count of used entries: index 2 gives 3. Blocks
  // 64 to 127 inclusive make a size of 64.
  EXPECT_EQ(Node.PartitionNumber, 3u);
  EXPECT_EQ(Node.PartitionStart, 64u);
  EXPECT_EQ(Node.PartitionSize, 64u);
  EXPECT_EQ(std::memcmp(Node.Signature, &SecondUnique, 16), 0);
  EXPECT_EQ(Node.SignatureType, SIGNATURE_TYPE_GUID);
  EXPECT_EQ(DumpPath[DumpPath.size() - 4], END_DEVICE_PATH_TYPE);
  EXPECT_EQ(DumpPath[DumpPath.size() - 3], END_ENTIRE_DEVICE_PATH_SUBTYPE);

  // The partition's protocols address its own blocks.
  VOID *Interface = nullptr;
  EFI_HANDLE Part = Disk.PartitionHandle(SecondUnique);
  ASSERT_EQ(Firmware.BootServices()->HandleProtocol(Part, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface),
            EFI_SUCCESS);
  const EFI_BLOCK_IO_MEDIA *Media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface)->Media;
  EXPECT_EQ(Media->BlockSize, 4096u);
  EXPECT_EQ(Media->LogicalPartition, 1);
  // LastBlock is inclusive and relative to the partition, so 64 blocks end at 63.
  EXPECT_EQ(Media->LastBlock, 63u);
  ASSERT_EQ(Firmware.BootServices()->HandleProtocol(Part, &EFI_DISK_IO_PROTOCOL_GUID, &Interface),
            EFI_SUCCESS);
  auto *Io = static_cast<EFI_DISK_IO_PROTOCOL *>(Interface);
  uint8_t Bytes[2] = {};
  ASSERT_EQ(Io->ReadDisk(Io, Media->MediaId, 0, 2, Bytes), EFI_SUCCESS);
  EXPECT_EQ(Bytes[0], 0xD0);
  EXPECT_EQ(Bytes[1], 0x0D);
  // The read starts at the partition's last byte and runs one past it; it is refused although the
  // disk has blocks there.
  EXPECT_EQ(Io->ReadDisk(Io, Media->MediaId, 64 * 4096 - 1, 2, Bytes), EFI_INVALID_PARAMETER);
}

TEST(FakeGptDiskTest, ADistrustedTableGetsOnlyTheDiskHandle) {
  FakeFirmware Firmware;
  // One wrong letter in the signature costs the disk its partitions, however well formed the
  // entry, but not its own handle.
  GptDisk Disk(GptBuilder().Add(DumpType, FirstUnique, 2048, 2055).Signature("EFI PARX").Build());
  Disk.Install(Firmware, DevicePathBuilder().Pci(1, 0));
  EXPECT_TRUE(Disk.Entries().empty());
  EXPECT_EQ(Firmware.Handles().size(), 1u);
}

}  // namespace
