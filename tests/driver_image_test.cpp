// The built driver image is what the boot manager will load as a driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Bounds-checked read of a little-endian field. ASSERT macros cannot be used in a function that
// returns a value, so a read past the end records a failure and yields zero.
template <typename T>
T At(const std::vector<uint8_t> &Image, size_t Offset) {
  EXPECT_LE(Offset + sizeof(T), Image.size());
  T Value{};
  if (Offset + sizeof(T) <= Image.size()) {
    std::memcpy(&Value, Image.data() + Offset, sizeof(T));
  }
  return Value;
}

// Follows the headers from one to the next. The signature checks are ASSERTs because each later
// offset depends on them.
TEST(DriverImageTest, IsAnX64BootServiceDriverWithoutImports) {
  std::ifstream File(OFFLINE_DUMP_IMAGE_PATH, std::ios::binary);
  ASSERT_TRUE(File) << OFFLINE_DUMP_IMAGE_PATH;
  std::vector<uint8_t> Image{std::istreambuf_iterator<char>(File), {}};

  ASSERT_EQ(At<uint16_t>(Image, 0), 0x5A4D);  // "MZ"
  const uint32_t Pe = At<uint32_t>(Image, 0x3C);
  ASSERT_EQ(At<uint32_t>(Image, Pe), 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(At<uint16_t>(Image, Pe + 4), 0x8664);   // Machine
  const uint16_t Sections = At<uint16_t>(Image, Pe + 6);
  const uint16_t OptionalSize = At<uint16_t>(Image, Pe + 20);
  // The optional header comes after the 4-byte signature and the 20-byte file header.
  const size_t Optional = Pe + 24;
  ASSERT_EQ(At<uint16_t>(Image, Optional), 0x20B);  // PE32+
  const uint32_t Entry = At<uint32_t>(Image, Optional + 16);
  EXPECT_EQ(At<uint16_t>(Image, Optional + 68), 11);  // EFI_BOOT_SERVICE_DRIVER
  const uint32_t Directories = At<uint32_t>(Image, Optional + 108);
  // Entry 5 is read below, so at least six must exist.
  ASSERT_GE(Directories, 6u);
  const size_t Directory = Optional + 112;
  // A directory entry is 8 bytes, address then size, so + 4 reads the size. Entry 1 is imports, 5
  // is base relocations, which firmware needs to load the image at an address of its choice.
  EXPECT_EQ(At<uint32_t>(Image, Directory + 1 * 8 + 4), 0u) << "import directory present";
  EXPECT_NE(At<uint32_t>(Image, Directory + 5 * 8 + 4), 0u) << "no base relocations";

  bool EntryInText = false;
  for (uint16_t Index = 0; Index < Sections; ++Index) {
    const size_t Header = Optional + OptionalSize + Index * 40;
    // An eight-character section name has no terminator in the file; the ninth byte supplies it.
    char Name[9] = {};
    std::memcpy(Name, Image.data() + Header, 8);
    const uint32_t VirtualSize = At<uint32_t>(Image, Header + 8);
    const uint32_t VirtualAddress = At<uint32_t>(Image, Header + 12);
    if (std::strcmp(Name, ".text") == 0 && Entry >= VirtualAddress &&
        Entry < VirtualAddress + VirtualSize) {
      EntryInText = true;
    }
  }
  EXPECT_TRUE(EntryInText);
}

}  // namespace
