// The trailer after the image: the dump boot's whole memory map, every field
// at its offset, tied to its image; left out, never failing the dump, when it
// does not fit or cannot be written; and never an older dump's taken for it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "format/raw_dump_trailer.h"
#include "tests/driver/raw_dump_writer_fixture.h"

namespace raw_dump_test {
namespace {

// The test keeps the layout sizes as its own numbers: 48 bytes of fixed fields, then 32 bytes for
// each descriptor. With the five descriptors of AddInputs a trailer is 48 + 5 * 32 = 208 bytes.
constexpr uint64_t TrailerFixedBytes = 48;
constexpr uint64_t TrailerDescriptorBytes = 32;

// The expected checksums come from zlib and not from the code under test, so an error in the
// driver's own CRC cannot cancel itself out here.
uint32_t ZlibCrc(const std::vector<uint8_t> &Bytes) {
  return static_cast<uint32_t>(crc32(0, Bytes.data(), static_cast<uInt>(Bytes.size())));
}

// Shares one set of inputs among the tests. AddInputs comes first: it fills Map, A and B, which
// the size and image helpers below depend on. Then the test runs WriteRawDump and looks at what
// reached Disk.
class TrailerTest : public RawDumpWriterTest {
 protected:
  // One descriptor as the trailer should hold it. Map keeps them in the order they were added to
  // the firmware, and the layout test compares them index by index.
  struct MapEntry {
    uint32_t Type;
    uint64_t Start;
    uint64_t Pages;
    uint64_t Attribute;
  };

  // A map of dumped and undumped descriptors, and a context of one record.
  void AddInputs() {
    // Only A and B are expected in the image. The reserved, inaccessible and memory-mapped ranges
    // put descriptors between and after them that belong in the trailer alone, so a trailer built
    // from the dumped ranges would show two entries and not five.
    A = AddRange(EfiBootServicesData, 2);
    Map.push_back({4, A, 2, 0xF});
    Firmware.AddVirtualRange(EfiReservedMemoryType, 0xE0000, 32);
    Firmware.SetAttribute(0xE0000, 0);
    Map.push_back({0, 0xE0000, 32, 0});
    const auto Unaccepted = Firmware.AddInaccessibleRange(15, 4, 0xF);
    Map.push_back({15, Unaccepted, 4, 0xF});
    B = AddRange(EfiRuntimeServicesCode, 1);
    // Bit 63 is set here and on the memory-mapped range, so an attribute cut to 32 bits on its way
    // to the trailer would be noticed.
    Firmware.SetAttribute(B, 0x8000000000020000 | 0xF);
    Map.push_back({5, B, 1, 0x8000000000020000 | 0xF});
    Firmware.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 1);
    Firmware.SetAttribute(0xFEC00000, 0x8000000000000001);
    Map.push_back({11, 0xFEC00000, 1, 0x8000000000000001});
    PutContext(Variable);
  }

  // Where the image ends and the trailer must begin: a 56-byte header, three 64-byte records (A, B
  // and the context), the three pages of A and B, and 1232 bytes of context data. That is 56 + 192
  // + 12288 + 1232 = 13768. A change to the inputs has to be carried over to this sum.
  static constexpr uint64_t ImageBytes = 56 + 64 * 3 + 3 * Page + 1232;
  // Follows Map, so it is right only after AddInputs. With an empty map it gives 48, which is also
  // the length of an erasure.
  uint64_t TrailerBytes() const { return TrailerFixedBytes + TrailerDescriptorBytes * Map.size(); }

  // The image has to come out the same whether its trailer was written, left out or failed, so the
  // tests of all three outcomes call this.
  void ExpectImageWithoutItsTrailer() const {
    ExpectImage(0, {Range(A, 2), Range(B, 1), Context(Variable, 1)});
  }

  // Runs the reader's check on what the disk holds now. The first 248 bytes are the header and the
  // three records, the part of the image that the trailer's ImageCrc32 covers.
  RawDumpTrailerVerdict TrailerVerdict() const {
    const std::vector<uint8_t> Image = Disk->Read(0, 56 + 64 * 3);
    // A partition may end where the image does. The subtraction is then skipped, and the check
    // gets an empty trailer instead of a read past the end.
    const uint64_t Available = Disk->Size() > ImageBytes ? Disk->Size() - ImageBytes : 0;
    const std::vector<uint8_t> Trailer =
        Disk->Read(ImageBytes, std::min<uint64_t>(Available, 4096));
    RawDumpTrailer Fields;
    return CheckRawDumpTrailer(Image.data(), Image.size(), Trailer.data(), Trailer.size(), &Fields);
  }

  // Counts by offset and length together, because the erasure of an older trailer starts at the
  // same offset but is 48 bytes long, not 208.
  size_t TrailerWrites() const {
    size_t Count = 0;
    for (const auto &Write : Disk->Writes()) {
      Count += Write.Offset == ImageBytes && Write.Length == TrailerBytes() ? 1 : 0;
    }
    return Count;
  }

  const std::vector<uint8_t> Variable = ContextVariable(1, 1);
  std::vector<MapEntry> Map;
  EFI_PHYSICAL_ADDRESS A = 0;
  EFI_PHYSICAL_ADDRESS B = 0;
};

TEST_F(TrailerTest, HoldsEveryDescriptorAsReadEveryFieldAtItsOffset) {
  AddInputs();
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImageWithoutItsTrailer();

  // The bytes are compared at literal offsets, not through RawDumpTrailer, so a field that moved
  // in both the writer and the struct would still fail here.
  std::vector<uint8_t> Trailer = Disk->Read(ImageBytes, TrailerBytes());
  EXPECT_EQ(std::string(Trailer.begin(), Trailer.begin() + 8), "Dmp_Map!");
  EXPECT_EQ(Le(Trailer, 8, 4), 1u) << "Version";
  EXPECT_EQ(Le(Trailer, 12, 4), 5u) << "DescriptorCount: undumped ones too";
  EXPECT_EQ(Le(Trailer, 16, 8), ImageBytes) << "DumpSize";
  EXPECT_EQ(Le(Trailer, 24, 4), ZlibCrc(Disk->Read(0, 56 + 64 * 3))) << "ImageCrc32";
  EXPECT_EQ(Le(Trailer, 28, 4), 32u) << "DescriptorSize";
  EXPECT_EQ(Le(Trailer, 32, 8), 48u + 5 * 32) << "TrailerSize";
  EXPECT_EQ(Le(Trailer, 40, 4), 0u) << "Reserved";
  for (size_t Index = 0; Index < Map.size(); ++Index) {
    SCOPED_TRACE("descriptor " + std::to_string(Index));
    const size_t At = 48 + 32 * Index;
    EXPECT_EQ(Le(Trailer, At, 4), Map[Index].Type);
    EXPECT_EQ(Le(Trailer, At + 4, 4), 0u);
    EXPECT_EQ(Le(Trailer, At + 8, 8), Map[Index].Start);
    EXPECT_EQ(Le(Trailer, At + 16, 8), Map[Index].Pages);
    EXPECT_EQ(Le(Trailer, At + 24, 8), Map[Index].Attribute);
  }
  // TrailerCrc32 is computed with its own four bytes as zero. They are saved and cleared before
  // the sum is taken again over all 208 bytes.
  const uint64_t Crc = Le(Trailer, 44, 4);
  std::memset(Trailer.data() + 44, 0, 4);
  EXPECT_EQ(Crc, ZlibCrc(Trailer)) << "TrailerCrc32";
  EXPECT_EQ(TrailerVerdict(), RawDumpTrailerVerdict::Valid);

  // Written once, after the context data and before the header.
  const auto &Writes = Disk->Writes();
  // Guards the Size() - 2 below, which would wrap around if fewer than two writes were made.
  ASSERT_GE(Writes.size(), 2u);
  EXPECT_EQ(Writes[Writes.size() - 2].Offset, ImageBytes);
  EXPECT_EQ(Writes[Writes.size() - 2].Length, TrailerBytes());
  EXPECT_EQ(Writes.back().Offset, 0u);
  ExpectPoolClean();
}

// If the header could become durable before the trailer, a power loss might leave a complete dump
// with a torn trailer. The write order alone does not rule that out, so the test wants a flush
// between the two.
TEST_F(TrailerTest, IsFlushedBeforeTheHeaderIsWritten) {
  AddInputs();
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  const size_t Trailer =
      Firmware.FindCall("WriteDisk", fmt::format("{:#x}+{:#x}", ImageBytes, TrailerBytes()));
  ASSERT_NE(Trailer, FakeFirmware::npos);
  // Both searches begin at the trailer's write, so a flush or header write made earlier in the
  // dump does not count. "0x0+0x38" is the 56-byte header at offset 0.
  const size_t Flush = Firmware.FindCall("FlushBlocks", {}, Trailer);
  const size_t Header = Firmware.FindCall("WriteDisk", "0x0+0x38", Trailer);
  ASSERT_NE(Flush, FakeFirmware::npos);
  EXPECT_LT(Flush, Header);
}

struct FitCase {
  const char *Name;
  uint64_t PartitionBytes;
  bool OldErased;
  bool Written;
  uint32_t BlockSize = 512;
};

class TrailerFitTest : public TrailerTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(TrailerFitTest, ATrailerThatDoesNotFitIsLeftOut) {
  AddInputs();
  const FitCase &Case = GetParam();
  MakePartition(Case.PartitionBytes, Case.BlockSize);
  EXPECT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImageWithoutItsTrailer();
  EXPECT_EQ(TrailerWrites(), Case.Written ? 1u : 0u);
  size_t Erasures = 0;
  for (const auto &Write : Disk->Writes()) {
    Erasures += Write.Offset == ImageBytes && Write.Length == 48 ? 1 : 0;
    EXPECT_FALSE(EFI_ERROR(Write.Status)) << "a write was tried past the partition's end";
  }
  EXPECT_EQ(Erasures, Case.OldErased ? 1u : 0u);
  EXPECT_EQ(TrailerVerdict(),
            Case.Written ? RawDumpTrailerVerdict::Valid : RawDumpTrailerVerdict::Absent);
  ExpectPoolClean();
}

// The image (13,768 bytes) ends 456 bytes into its last 512-byte block; the
// trailer takes 208 bytes, the erasure of an older one 48. An image and its
// trailer together are always 8 bytes past a multiple of 16, so only blocks of
// 8 bytes let the trailer end at the partition's last byte.
INSTANTIATE_TEST_SUITE_P(Sizes, TrailerFitTest,
                         ::testing::Values(FitCase{.Name = "RoomForTheErasureOnly",
                                                   .PartitionBytes = uint64_t{27} * 512,
                                                   .OldErased = true,
                                                   .Written = false},
                                           FitCase{.Name = "RoomForBoth",
                                                   .PartitionBytes = uint64_t{28} * 512,
                                                   .OldErased = true,
                                                   .Written = true},
                                           FitCase{.Name = "EndsAtThePartitionsLastByte",
                                                   .PartitionBytes = 13768 + 208,
                                                   .OldErased = true,
                                                   .Written = true,
                                                   .BlockSize = 8},
                                           FitCase{.Name = "OneBlockShort",
                                                   .PartitionBytes = 13768 + 208 - 8,
                                                   .OldErased = true,
                                                   .Written = false,
                                                   .BlockSize = 8},
                                           FitCase{.Name = "Blocks4096",
                                                   .PartitionBytes = uint64_t{4} * 4096,
                                                   .OldErased = true,
                                                   .Written = true,
                                                   .BlockSize = 4096}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// FailingWrite counts the writes of the second dump, and Left is the verdict on what lies after
// the image once that dump is done.
struct TrailerWriteCase {
  const char *Name;
  unsigned FailingWrite;  // 2 erases an older trailer, 7 writes the new one
  RawDumpTrailerVerdict Left;
};

class TrailerWriteFailureTest : public TrailerTest,
                                public ::testing::WithParamInterface<TrailerWriteCase> {};

// A previous dump of the same inputs left an image and a trailer that would
// pass for this dump's: same size, same header and records.
TEST_P(TrailerWriteFailureTest, NeverFailsTheDumpNorLeavesAnOlderTrailerStanding) {
  AddInputs();
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  // Without a valid trailer from the first dump, the Absent case below would prove nothing.
  ASSERT_EQ(TrailerVerdict(), RawDumpTrailerVerdict::Valid);
  Firmware.FailCall("WriteDisk", GetParam().FailingWrite, EFI_DEVICE_ERROR);
  EXPECT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  ExpectImageWithoutItsTrailer();
  EXPECT_EQ(TrailerVerdict(), GetParam().Left);
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(InTurn, TrailerWriteFailureTest,
                         ::testing::Values(TrailerWriteCase{.Name = "Erasure",
                                                            .FailingWrite = 2,
                                                            .Left = RawDumpTrailerVerdict::Valid},
                                           TrailerWriteCase{.Name = "Trailer",
                                                            .FailingWrite = 7,
                                                            .Left = RawDumpTrailerVerdict::Absent}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The reader's check, on a trailer the driver wrote, spoiled one way each.
struct VerdictCase {
  const char *Name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. Each may
  // change the image, the trailer or neither.
  void (*Spoil)(std::vector<uint8_t> &Image, std::vector<uint8_t> &Trailer);
  RawDumpTrailerVerdict Expected;
};

class TrailerVerdictTest : public TrailerTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(TrailerVerdictTest, TellsWhatIsWrong) {
  AddInputs();
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  std::vector<uint8_t> Image = Disk->Read(0, 56 + 64 * 3);
  // The 100 extra bytes stand for whatever follows a trailer on the partition. The AsWritten case
  // shows that the check accepts them.
  std::vector<uint8_t> Trailer = Disk->Read(ImageBytes, TrailerBytes() + 100);
  GetParam().Spoil(Image, Trailer);
  RawDumpTrailer Fields = {};
  EXPECT_EQ(
      CheckRawDumpTrailer(Image.data(), Image.size(), Trailer.data(), Trailer.size(), &Fields),
      GetParam().Expected);
  if (GetParam().Expected == RawDumpTrailerVerdict::Valid) {
    EXPECT_EQ(Fields.DescriptorCount, 5u);
    EXPECT_EQ(Fields.DumpSize, ImageBytes);
    // Index 4 is the last of the five, the memory-mapped range, which is in the trailer but not in
    // the image.
    const RawDumpTrailerDescriptor Last = RawDumpTrailerDescriptorAt(Trailer.data(), 4);
    EXPECT_EQ(Last.Type, 11u);
    EXPECT_EQ(Last.PhysicalStart, 0xFEC00000u);
    EXPECT_EQ(Last.NumberOfPages, 1u);
    EXPECT_EQ(Last.Attribute, 0x8000000000000001u);
  }
}

// Writes in the host's byte order, which must be little-endian, and does not extend Bytes: the
// four bytes at At must exist.
void SetLe32(std::vector<uint8_t> &Bytes, size_t At, uint32_t Value) {
  std::memcpy(Bytes.data() + At, &Value, 4);
}

// The spoilers do not repair TrailerCrc32, so the expected verdicts also fix an order: a later
// version and a short trailer are reported as such, not as Corrupt. A count of 4 would need 48 + 4
// * 32 = 176 bytes against a stored size of 208. The last three cases leave the trailer intact and
// change the image, so only the tie between the two is broken.
INSTANTIATE_TEST_SUITE_P(
    Spoiled, TrailerVerdictTest,
    ::testing::Values(
        VerdictCase{"AsWritten", [](auto &, auto &) {}, RawDumpTrailerVerdict::Valid},
        VerdictCase{"SignatureOff", [](auto &, auto &T) { T[7] = '?'; },
                    RawDumpTrailerVerdict::Absent},
        VerdictCase{"ShorterThanItsFirstRecord", [](auto &, auto &T) { T.resize(47); },
                    RawDumpTrailerVerdict::Absent},
        VerdictCase{"LaterVersion", [](auto &, auto &T) { SetLe32(T, 8, 2); },
                    RawDumpTrailerVerdict::UnknownVersion},
        VerdictCase{"CutShort", [](auto &, auto &T) { T.resize(48 + 5 * 32 - 1); },
                    RawDumpTrailerVerdict::CutShort},
        VerdictCase{"CountDisagreesWithTheSize", [](auto &, auto &T) { SetLe32(T, 12, 4); },
                    RawDumpTrailerVerdict::Corrupt},
        VerdictCase{"OtherDescriptorSize", [](auto &, auto &T) { SetLe32(T, 28, 40); },
                    RawDumpTrailerVerdict::Corrupt},
        VerdictCase{"ADescriptorByteChanged", [](auto &, auto &T) { T[48 + 32 + 8] ^= 1; },
                    RawDumpTrailerVerdict::Corrupt},
        VerdictCase{"AnotherOsData", [](auto &I, auto &) { I[16] ^= 1; },
                    RawDumpTrailerVerdict::OtherImage},
        VerdictCase{"ARecordByteChanged", [](auto &I, auto &) { I[56 + 64 + 28] ^= 1; },
                    RawDumpTrailerVerdict::OtherImage},
        VerdictCase{"RecordsMissing", [](auto &I, auto &) { I.resize(56 + 64 * 2); },
                    RawDumpTrailerVerdict::OtherImage}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(TrailerCrcTest, IsTheCrc32OfZlibAndGpt) {
  // 0xCBF43926 is the standard check value of CRC-32 for these nine digits. The length 9 leaves
  // out the terminating zero.
  const char Check[] = "123456789";
  EXPECT_EQ(RawDumpCrc32Finish(RawDumpCrc32Update(RawDumpCrc32Start, Check, 9)), 0xCBF43926u);
  // Fed in pieces, the same.
  UINT32 Crc = RawDumpCrc32Update(RawDumpCrc32Start, Check, 4);
  // Update returns the unfinished value, so it can be carried from one piece to the next. Finish
  // is applied once, after the last.
  EXPECT_EQ(RawDumpCrc32Finish(RawDumpCrc32Update(Crc, Check + 4, 5)), 0xCBF43926u);
}

}  // namespace
}  // namespace raw_dump_test
