// The built driver image is what the boot manager will load as a driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads a value at any offset, aligned or not, in the host's byte order, which must be
// little-endian to match the image. Reading past the end records a failure and returns zero, so
// the caller can go on.
template <typename T>
T At(const std::vector<uint8_t> &Image, size_t Offset) {
  EXPECT_LE(Offset + sizeof(T), Image.size());
  T Value{};
  if (Offset + sizeof(T) <= Image.size()) {
    std::memcpy(&Value, Image.data() + Offset, sizeof(T));
  }
  return Value;
}

TEST(DriverImageTest, IsAnX64BootServiceDriverWithoutImports) {
  std::ifstream File(OFFLINE_DUMP_IMAGE_PATH, std::ios::binary);
  ASSERT_TRUE(File) << OFFLINE_DUMP_IMAGE_PATH;
  std::vector<uint8_t> Image{std::istreambuf_iterator<char>(File), {}};

  ASSERT_EQ(At<uint16_t>(Image, 0), 0x5A4D);  // "MZ"
  // The DOS header keeps the file offset of the PE signature at 0x3C.
  const uint32_t Pe = At<uint32_t>(Image, 0x3C);
  ASSERT_EQ(At<uint32_t>(Image, Pe), 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(At<uint16_t>(Image, Pe + 4), 0x8664);   // Machine
  const uint16_t Sections = At<uint16_t>(Image, Pe + 6);
  const uint16_t OptionalSize = At<uint16_t>(Image, Pe + 20);
  // The 4-byte signature and the 20-byte file header come first: 4 + 20 = 24.
  const size_t Optional = Pe + 24;
  ASSERT_EQ(At<uint16_t>(Image, Optional), 0x20B);  // PE32+
  const uint32_t Entry = At<uint32_t>(Image, Optional + 16);
  EXPECT_EQ(At<uint16_t>(Image, Optional + 68), 11);  // EFI_BOOT_SERVICE_DRIVER
  const uint32_t Directories = At<uint32_t>(Image, Optional + 108);
  // Directory entry 5 is read below, so at least six must exist.
  ASSERT_GE(Directories, 6u);
  const size_t Directory = Optional + 112;
  // An entry is 8 bytes, address then size, so entry 1 has its size at 1 * 8 + 4 = 12. Relocations
  // must be present for firmware to load the image at an address other than its preferred one.
  EXPECT_EQ(At<uint32_t>(Image, Directory + size_t{1} * 8 + 4), 0u) << "import directory present";
  EXPECT_NE(At<uint32_t>(Image, Directory + size_t{5} * 8 + 4), 0u) << "no base relocations";

  bool EntryInText = false;
  for (uint16_t Index = 0; Index < Sections; ++Index) {
    // Section headers are 40 bytes each and start after the optional header, whose length the file
    // header gives.
    const size_t Header = Optional + OptionalSize + size_t{Index} * 40;
    // An 8-character section name has no terminator in the file; the ninth byte supplies one.
    char Name[9] = {};
    std::memcpy(Name, Image.data() + Header, 8);
    const uint32_t VirtualSize = At<uint32_t>(Image, Header + 8);
    const uint32_t VirtualAddress = At<uint32_t>(Image, Header + 12);
    // The end is exclusive: a section at 0x1000 of size 0x500 holds entry 0x14FF but not 0x1500.
    if (std::strcmp(Name, ".text") == 0 && Entry >= VirtualAddress &&
        Entry < VirtualAddress + VirtualSize) {
      EntryInText = true;
    }
  }
  EXPECT_TRUE(EntryInText);
}

// A GUID constant with internal linkage is copied into every object that
// takes its address: one copy each is what a reader of the image expects.
TEST(DriverImageTest, HoldsOneCopyOfEachGuid) {
  std::ifstream File(OFFLINE_DUMP_IMAGE_PATH, std::ios::binary);
  ASSERT_TRUE(File) << OFFLINE_DUMP_IMAGE_PATH;
  const std::string Image{std::istreambuf_iterator<char>(File), {}};
  struct Named {
    const char *Name;
    // The first three fields are stored little-endian and the last eight bytes as written:
    // 77FA9ABD becomes BD 9A FA 77.
    std::vector<uint8_t> Bytes;  // in the image's (UEFI) byte order
  };
  const Named Guids[] = {
      {"vendor 77FA9ABD-0359-4D32-BD60-28F4E78F784B",
       {0xBD, 0x9A, 0xFA, 0x77, 0x59, 0x03, 0x32, 0x4D, 0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78,
        0x4B}},
      {"Block I/O 964E5B21-6459-11D2-8E39-00A0C969723B",
       {0x21, 0x5B, 0x4E, 0x96, 0x59, 0x64, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
      {"Disk I/O CE345171-BA0B-11D2-8E4F-00A0C969723B",
       {0x71, 0x51, 0x34, 0xCE, 0x0B, 0xBA, 0xD2, 0x11, 0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
      {"Device Path 09576E91-6D3F-11D2-8E39-00A0C969723B",
       {0x91, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
      {"dump partition type 66C9B323-F7FC-48B6-BF96-6F32E335A428",
       {0x23, 0xB3, 0xC9, 0x66, 0xFC, 0xF7, 0xB6, 0x48, 0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4,
        0x28}},
      {"configuration table 3804CF02-8538-11E2-8847-8DF16088709B",
       {0x02, 0xCF, 0x04, 0x38, 0x38, 0x85, 0xE2, 0x11, 0x88, 0x47, 0x8D, 0xF1, 0x60, 0x88, 0x70,
        0x9B}},
  };
  for (const Named &Guid : Guids) {
    // Built from iterators, so a zero byte inside a GUID does not cut the pattern short.
    const std::string Needle(Guid.Bytes.begin(), Guid.Bytes.end());
    size_t Count = 0;
    for (size_t At = Image.find(Needle); At != std::string::npos; At = Image.find(Needle, At + 1)) {
      ++Count;
    }
    // Zero copies fail as well as two, so each GUID must really be in the image.
    EXPECT_EQ(Count, 1u) << Guid.Name;
  }
}

}  // namespace
