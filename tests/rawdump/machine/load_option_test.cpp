// EFI_LOAD_OPTION bytes as efibootmgr and firmware write them, and what is
// no load option at all; DriverOrder's numbers.
#include "tools/rawdump/machine/load_option.h"

#include <gtest/gtest.h>

#include "tests/rawdump/machine/firmware_side_fixture.h"

namespace {

constexpr char DriverPath[] = "\\EFI\\offline_dump\\offline_dump.efi";
// Attributes, the path's length, then "offline_dump" in UTF-16 with its NUL.
constexpr size_t FirstNode = 6 + 2 * 13;

TEST(LoadOptionTest, ReadsWhatEfibootmgrWrites) {
  const auto Option = ParseLoadOption(DriverOptionBytes(DriverPath, false, 3));
  ASSERT_TRUE(Option.has_value());
  EXPECT_FALSE(Option->Active);
  EXPECT_EQ(Option->Description, "offline_dump");
  EXPECT_EQ(Option->PartitionNumber, 3u);
  EXPECT_EQ(Option->PartitionGuid, "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
  EXPECT_EQ(Option->FilePath, DriverPath);
  EXPECT_TRUE(ParseLoadOption(DriverOptionBytes(DriverPath))->Active);
  EXPECT_EQ(ParseDriverOrder({0x03, 0x00, 0x01, 0x00, 0x07}), (std::vector<uint16_t>{3, 1}));
}

TEST(LoadOptionTest, DescriptionIsUtf8AndASplitPathReadsAsOne) {
  auto Bytes = DriverOptionBytes("offline_dump.efi");
  Bytes[6] = 0xE9;  // U+00E9 in place of the description's first letter
  // "\EFI\offline_dump" and "offline_dump.efi" in two file path nodes, as
  // firmware may write them.
  std::vector<uint8_t> Folder = {0x04, 0x04, 0, 0};
  AppendUtf16(Folder, "\\EFI\\offline_dump");
  Folder[2] = static_cast<uint8_t>(Folder.size());
  const size_t FileNode = FirstNode + 42;
  Bytes.insert(Bytes.begin() + static_cast<std::ptrdiff_t>(FileNode), Folder.begin(), Folder.end());
  Bytes[4] = static_cast<uint8_t>(Bytes[4] + Folder.size());
  const auto Option = ParseLoadOption(Bytes);
  ASSERT_TRUE(Option.has_value());
  EXPECT_EQ(Option->Description,
            "\xC3\xA9"
            "ffline_dump");
  EXPECT_EQ(Option->FilePath, DriverPath);
}

TEST(LoadOptionTest, BrokenOptionsAreNone) {
  const auto Whole = DriverOptionBytes(DriverPath);
  // Cut anywhere: inside the head, the description or the path list.
  for (size_t Size = 0; Size < Whole.size(); ++Size) {
    EXPECT_FALSE(
        ParseLoadOption(
            std::vector<uint8_t>(Whole.begin(), Whole.begin() + static_cast<std::ptrdiff_t>(Size)))
            .has_value())
        << Size;
  }
  struct Case {
    const char *Name;
    size_t Offset;
    uint8_t Value;
  };
  const Case Cases[] = {
      // A node shorter than its own header would stall the walk.
      {.Name = "NodeLengthZero", .Offset = FirstNode + 2, .Value = 0},
      {.Name = "NodeLengthUnderItsHeader", .Offset = FirstNode + 2, .Value = 2},
      {.Name = "NodePastThePath", .Offset = FirstNode + 42 + 2, .Value = 0xF0},
      {.Name = "PathPastTheEnd", .Offset = 4, .Value = 0xFF},
  };
  for (const Case &Case : Cases) {
    auto Bytes = Whole;
    Bytes[Case.Offset] = Case.Value;
    EXPECT_FALSE(ParseLoadOption(Bytes).has_value()) << Case.Name;
  }
}

}  // namespace
