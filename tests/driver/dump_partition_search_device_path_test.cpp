// The device path walk that recognises the dump partition's handle: node
// kinds, odd lengths, and the bound on a path without an end node.
#include <string>

#include "tests/driver/dump_partition_search_fixture.h"
#include "tests/fake_firmware/bytes.h"
#include "tests/support/external_guids.h"
#include "uefi/device_path.h"

namespace {

// The bound the walk documents for a path without an end node.
constexpr size_t WalkLimit = size_t{64} * 1024;

const EFI_GUID Wanted = UniqueGuid(0, 0);
const EFI_GUID Unwanted = UniqueGuid(9, 9);

// The bytes of a hard-drive node, as far as Length says, with Length in its header.
std::vector<uint8_t> HardDriveBytes(const EFI_GUID &Signature, uint8_t SignatureType,
                                    uint16_t Length) {
  std::vector<uint8_t> Node =
      DevicePathBuilder().HardDrive(1, 2048, 64, Signature, SignatureType).Bytes();
  PutLe<uint16_t>(Node, 2, Length);
  Node.resize(Length < 4 ? 4 : Length);
  return Node;
}

DevicePathBuilder &Append(DevicePathBuilder &Path, const std::vector<uint8_t> &Node) {
  return Path.Raw(Node[0], Node[1], GetLe<uint16_t>(Node, 2), {Node.begin() + 4, Node.end()});
}

// Vendor media nodes making up exactly Bytes bytes of path.
DevicePathBuilder &Filler(DevicePathBuilder &Path, size_t Bytes) {
  while (Bytes > 0) {
    size_t Node = Bytes > 0xFFFF ? 0x8000 : Bytes;
    Path.Raw(MEDIA_DEVICE_PATH, 3, static_cast<uint16_t>(Node), std::vector<uint8_t>(Node - 4));
    Bytes -= Node;
  }
  return Path;
}

// The path of the fixture's first disk, which every matching path begins with.
DevicePathBuilder Prefix() { return DevicePathBuilder().Pci(0x1F, 2).Sata(0); }
constexpr size_t PrefixBytes = 6 + 10;  // a PCI node and a SATA node

struct PathCase {
  const char *Name;
  std::vector<uint8_t> (*Path)();
  bool Matches;
};
constexpr bool Matching = true;
constexpr bool NotMatching = false;

// One disk (its path Prefix()) whose dump entry (Wanted) firmware gave no
// handle, and one more Block I/O handle whose device path is the case's.
class SearchDevicePathTest : public DumpPartitionSearchTest,
                             public ::testing::WithParamInterface<PathCase> {};

TEST_P(SearchDevicePathTest, NamesTheDumpPartitionOrNot) {
  AddDisk(Table(0, {DumpTypeGuid}).Build(), false);
  FakeDisk Candidate(1 << 20);
  EFI_HANDLE Handle = Candidate.Install(Firmware, GetParam().Path());
  if (GetParam().Matches) {
    ASSERT_EQ(Search(), EFI_SUCCESS);
    EXPECT_EQ(Found, Handle);
  } else {
    EXPECT_EQ(Search(), EFI_NOT_FOUND);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchDevicePathTest,
    ::testing::Values(
        PathCase{"GuidSignature", [] { return Prefix().HardDrive(1, 2048, 64, Wanted).End(); },
                 Matching},
        // The partition must lie below the disk: its path begins with the disk's.
        PathCase{"NotBelowTheDisk",
                 [] { return DevicePathBuilder().HardDrive(1, 2048, 64, Wanted).End(); },
                 NotMatching},
        PathCase{
            "BelowAnotherPortOfTheController",
            [] {
              return DevicePathBuilder().Pci(0x1F, 2).Sata(1).HardDrive(1, 2048, 64, Wanted).End();
            },
            NotMatching},
        PathCase{
            "ShorterThanTheDisksPath",
            [] { return DevicePathBuilder().Pci(0x1F, 2).HardDrive(1, 2048, 64, Wanted).End(); },
            NotMatching},
        PathCase{"TheDisksOwnPath", [] { return Prefix().End(); }, NotMatching},
        PathCase{"OtherGuid", [] { return Prefix().HardDrive(1, 2048, 64, Unwanted).End(); },
                 NotMatching},
        PathCase{"MbrSignatureWithTheSameBytes",
                 [] { return Prefix().HardDrive(1, 2048, 64, Wanted, SIGNATURE_TYPE_MBR).End(); },
                 NotMatching},
        PathCase{"NoSignature", [] { return Prefix().HardDrive(1, 2048, 64, Wanted, 0).End(); },
                 NotMatching},
        PathCase{
            "SecondHardDriveNodeMatches",
            [] {
              return Prefix().HardDrive(1, 2048, 64, Unwanted).HardDrive(1, 2048, 64, Wanted).End();
            },
            Matching},
        PathCase{"EndOfInstanceIsSteppedOver",
                 [] {
                   return Prefix()
                       .Raw(END_DEVICE_PATH_TYPE, 0x01, 4, {})
                       .HardDrive(1, 2048, 64, Wanted)
                       .End();
                 },
                 Matching},
        PathCase{"EndTypeWithOtherSubtypeIsSteppedOver",
                 [] {
                   return Prefix()
                       .Raw(END_DEVICE_PATH_TYPE, 0x00, 8, {1, 2, 3, 4})
                       .HardDrive(1, 2048, 64, Wanted)
                       .End();
                 },
                 Matching},
        PathCase{"EndNodeEndsTheWalk",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   Path.Raw(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, {});
                   return Path.HardDrive(1, 2048, 64, Wanted).End();
                 },
                 NotMatching},
        // A node shorter than its header ends the walk: stepping 4 bytes
        // (or Length bytes) would reach the matching node behind it.
        PathCase{"NodeLength0",
                 [] { return Prefix().Raw(1, 1, 0, {}).HardDrive(1, 2048, 64, Wanted).End(); },
                 NotMatching},
        PathCase{"NodeLength1",
                 [] { return Prefix().Raw(1, 1, 1, {}).HardDrive(1, 2048, 64, Wanted).End(); },
                 NotMatching},
        PathCase{"NodeLength3",
                 [] { return Prefix().Raw(1, 1, 3, {}).HardDrive(1, 2048, 64, Wanted).End(); },
                 NotMatching},
        PathCase{"HardDriveNodeLength3",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Append(Path, HardDriveBytes(Wanted, 2, 3))
                       .HardDrive(1, 2048, 64, Wanted)
                       .End();
                 },
                 NotMatching},
        // A short hard-drive node is stepped over unread: the end node right
        // behind it is where an overread would leave the path's bytes.
        PathCase{"HardDriveNodeLength4",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Append(Path, HardDriveBytes(Wanted, 2, 4)).End();
                 },
                 NotMatching},
        PathCase{"HardDriveNodeLength37",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Append(Path, HardDriveBytes(Wanted, 2, 37)).End();
                 },
                 NotMatching},
        // Length 41 holds the signature but not its type; the next node
        // starts with a byte 2, which an overread would take for GUID.
        PathCase{"HardDriveNodeLength41",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Append(Path, HardDriveBytes(Wanted, 2, 41)).Raw(2, 1, 4, {}).End();
                 },
                 NotMatching},
        PathCase{"HardDriveNodeLongerThan42",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Append(Path, HardDriveBytes(Wanted, 2, 50)).End();
                 },
                 Matching},
        PathCase{"SignatureOneByteOffAtItsFirst",
                 [] { return Prefix().HardDrive(1, 2048, 64, OneByteOff(Wanted, 0)).End(); },
                 NotMatching},
        PathCase{"SignatureOneByteOffAtItsLast",
                 [] { return Prefix().HardDrive(1, 2048, 64, OneByteOff(Wanted, 15)).End(); },
                 NotMatching},
        // Type 4 is every media node: only SubType 1 is a hard drive.
        PathCase{"VendorMediaNodeShapedLikeAHardDriveNode",
                 [] {
                   std::vector<uint8_t> Node = HardDriveBytes(Wanted, 2, 42);
                   Node[1] = 3;  // MEDIA_VENDOR_DP
                   DevicePathBuilder Path = Prefix();
                   return Append(Path, Node).End();
                 },
                 NotMatching},
        PathCase{"ShortHardDriveNodeThenAMatch",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Append(Path, HardDriveBytes(Wanted, 2, 24))
                       .HardDrive(1, 2048, 64, Wanted)
                       .End();
                 },
                 Matching},
        PathCase{"LongValidPath",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Filler(Path, 60000).HardDrive(1, 2048, 64, Wanted).End();
                 },
                 Matching},
        // A path without an end node: the walk reads nothing at or beyond
        // WalkLimit, so only the first of these matches.
        PathCase{"NoEndNodeMatchEndsAtTheWalkLimit",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Filler(Path, WalkLimit - PrefixBytes - 42)
                       .HardDrive(1, 2048, 64, Wanted)
                       .Bytes();
                 },
                 Matching},
        PathCase{"NoEndNodeMatchCrossesTheWalkLimit",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Filler(Path, WalkLimit - PrefixBytes - 41)
                       .HardDrive(1, 2048, 64, Wanted)
                       .Bytes();
                 },
                 NotMatching},
        // The walk's last read ends at the buffer's last byte: ASan sees any further.
        PathCase{"NoEndNodeInExactly64KiB",
                 [] {
                   DevicePathBuilder Path = Prefix();
                   return Filler(Path, WalkLimit - PrefixBytes).Bytes();
                 },
                 NotMatching},
        PathCase{
            "NoEndNodeMatchBeyondTheWalkLimit",
            [] {
              DevicePathBuilder Path = Prefix();
              return Filler(Path, WalkLimit - PrefixBytes).HardDrive(1, 2048, 64, Wanted).Bytes();
            },
            NotMatching}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
