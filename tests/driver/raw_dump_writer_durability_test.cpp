// The writer on a disk with a volatile write cache: the flushes around the
// header make a dump cut short by a power loss either whole or without a
// valid header, and a device that cannot flush ends the dump as a failed
// write does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format/raw_dump_trailer.h"
#include "tests/driver/raw_dump_writer_fixture.h"

namespace raw_dump_test {
namespace {

class DurabilityTest : public RawDumpWriterTest {
 protected:
  // Single-page ranges: no failed data write is retried, so the first
  // failure ends the dump as the power loss would.
  DurabilityTest() {
    A = AddRange(EfiConventionalMemory, 1);
    B = AddRange(EfiLoaderData, 1);
  }

  // A partition over a cached disk of its own, whose medium holds Medium.
  std::shared_ptr<WriteCacheStorage> MakeCachedPartition(const std::vector<uint8_t> &Medium) {
    auto Storage = std::make_shared<WriteCacheStorage>(std::make_shared<SparseMemoryStorage>());
    Storage->Write(0, Medium.size(), Medium.data());
    Storage->Flush();
    Cached.push_back(std::make_unique<FakeDisk>(Storage, 0, PartitionBytes, 512, PartitionMediaId));
    Disk = Cached.back().get();
    Partition = Disk->Install(Firmware);
    return Storage;
  }

  // The crashed system's memory, context and OsData for dump Generation.
  void PutInputs(uint8_t Generation) {
    std::memset(reinterpret_cast<void *>(A), Generation, Page);
    std::memset(reinterpret_cast<void *>(B), Generation ^ 0x5A, Page);
    std::vector<uint8_t> Variable = ContextVariable(1, 1);
    Variable[8] = Generation;
    PutContext(Variable);
    PutOsData(U64Bytes(Generation));
  }

  // The whole image the dump of Generation writes, from an undisturbed run.
  std::vector<uint8_t> ImageOf(uint8_t Generation) {
    PutInputs(Generation);
    MakePartition(PartitionBytes);
    EXPECT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
    return Disk->Read(0, ImageBytes);
  }

  static constexpr uint64_t PartitionBytes = 1 << 20;
  static constexpr uint64_t ImageBytes = 56 + 64 * 3 + 2 * Page + 1232;
  EFI_PHYSICAL_ADDRESS A = 0;
  EFI_PHYSICAL_ADDRESS B = 0;
  std::vector<std::unique_ptr<FakeDisk>> Cached;
};

// The trailer found at the DumpSize of the image the medium holds.
RawDumpTrailerVerdict TrailerOn(const DiskStorage &Medium) {
  const std::vector<uint8_t> Header = Medium.Read(0, 56);
  const uint64_t DumpSize = Le(Header, 36, 8);
  const std::vector<uint8_t> Image = Medium.Read(0, 56 + 64 * Le(Header, 52, 4));
  const std::vector<uint8_t> Trailer = Medium.Read(DumpSize, 4096);
  RawDumpTrailer Fields;
  return CheckRawDumpTrailer(Image.data(), Image.size(), Trailer.data(), Trailer.size(), &Fields);
}

// The power goes at every point of the dump where the driver meets the
// device: that write or flush and every later one fail, and of the writes
// still in the cache any latest ones land (so the cache may have reordered
// them). Before the dump, the medium held the previous crash's image and
// its trailer, durable.
TEST_F(DurabilityTest, APowerLossLeavesTheOldImageTheNewOneOrNoValidHeader) {
  const std::vector<uint8_t> Old = ImageOf(1);
  const std::vector<uint8_t> OldWithTrailer = Disk->Read(0, PartitionBytes);
  const std::vector<uint8_t> New = ImageOf(2);
  ASSERT_NE(Old, New);

  // The calls of an undisturbed dump: each is a point where the power may go.
  MakeCachedPartition(OldWithTrailer);
  Firmware.ClearCalls();
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);
  const size_t Points = Firmware.CountCalls("WriteDisk") + Firmware.CountCalls("FlushBlocks");

  // Runs the dump until the disk's Nth write or flush, where the power goes.
  auto RunUntilPowerLoss = [&](unsigned Nth) {
    auto Storage = MakeCachedPartition(OldWithTrailer);
    Disk->LosePowerAtCall(Nth);
    EXPECT_TRUE(EFI_ERROR(WriteRawDump(Partition)));
    return Storage;
  };

  size_t Scenarios = 0;
  for (unsigned Nth = 1; Nth <= Points; ++Nth) {
    const size_t Pending = RunUntilPowerLoss(Nth)->PendingWrites();
    for (size_t FirstLanding = 0; FirstLanding <= Pending; ++FirstLanding) {
      SCOPED_TRACE("device call " + std::to_string(Nth) + " fails; cached writes from number " +
                   std::to_string(FirstLanding) + " on land");
      auto Storage = RunUntilPowerLoss(Nth);
      Storage->LosePower(FirstLanding);
      const std::vector<uint8_t> Medium = Storage->Medium().Read(0, ImageBytes);
      if (std::string(Medium.begin(), Medium.begin() + 8) != "Raw_Dmp!") {
        ++Scenarios;
        continue;
      }
      EXPECT_TRUE(Medium == Old || Medium == New) << "a valid header over a mixed image";
      const RawDumpTrailerVerdict Trailer = TrailerOn(Storage->Medium());
      if (Medium == New) {
        EXPECT_EQ(Trailer, RawDumpTrailerVerdict::Valid) << "the header came before its trailer";
      } else {
        // The old image's own trailer, or none: never another image's.
        EXPECT_TRUE(Trailer == RawDumpTrailerVerdict::Valid ||
                    Trailer == RawDumpTrailerVerdict::Absent);
      }
      ++Scenarios;
    }
  }
  // Eight writes and three flushes, each with the cached writes behind it.
  EXPECT_GE(Scenarios, 11u);
}

// What each flush's status does to the dump: at the first two, a device that
// could not flush ends the dump with no valid header; after the header it is
// the result; any other status is a device with nothing to flush.
struct FlushCase {
  const char *Name;
  unsigned Nth;
  EFI_STATUS Injected;
  EFI_STATUS Expected;
  bool HeaderWritten;
};

class FlushStatusTest : public DurabilityTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushStatusTest, EndsTheDumpOrIsTheResultOrIsIgnored) {
  const FlushCase &Case = GetParam();
  PutInputs(3);
  Firmware.FailCall("FlushBlocks", Case.Nth, Case.Injected);
  EXPECT_EQ(WriteRawDump(Partition), Case.Expected);
  if (Case.HeaderWritten) {
    ExpectImage(3, {Range(A, 1), Range(B, 1),
                    Context(Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid)->Data, 1)});
  } else {
    EXPECT_EQ(HeaderBytesOnDisk(), std::vector<uint8_t>(HeaderBytes, 0));
  }
  EXPECT_EQ(Firmware.CountCalls("FlushBlocks"), Case.HeaderWritten ? 3u : Case.Nth);
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushStatusTest,
                         ::testing::Values(FlushCase{.Name = "AfterZeroingDeviceError",
                                                     .Nth = 1,
                                                     .Injected = EFI_DEVICE_ERROR,
                                                     .Expected = EFI_DEVICE_ERROR,
                                                     .HeaderWritten = false},
                                           FlushCase{.Name = "AfterZeroingNoMedia",
                                                     .Nth = 1,
                                                     .Injected = EFI_NO_MEDIA,
                                                     .Expected = EFI_DEVICE_ERROR,
                                                     .HeaderWritten = false},
                                           FlushCase{.Name = "AfterZeroingUnsupported",
                                                     .Nth = 1,
                                                     .Injected = EFI_UNSUPPORTED,
                                                     .Expected = EFI_SUCCESS,
                                                     .HeaderWritten = true},
                                           FlushCase{.Name = "BeforeTheHeaderDeviceError",
                                                     .Nth = 2,
                                                     .Injected = EFI_DEVICE_ERROR,
                                                     .Expected = EFI_DEVICE_ERROR,
                                                     .HeaderWritten = false},
                                           FlushCase{.Name = "BeforeTheHeaderNoMedia",
                                                     .Nth = 2,
                                                     .Injected = EFI_NO_MEDIA,
                                                     .Expected = EFI_DEVICE_ERROR,
                                                     .HeaderWritten = false},
                                           FlushCase{.Name = "BeforeTheHeaderWriteProtected",
                                                     .Nth = 2,
                                                     .Injected = EFI_WRITE_PROTECTED,
                                                     .Expected = EFI_SUCCESS,
                                                     .HeaderWritten = true},
                                           FlushCase{.Name = "AfterTheHeaderDeviceError",
                                                     .Nth = 3,
                                                     .Injected = EFI_DEVICE_ERROR,
                                                     .Expected = EFI_DEVICE_ERROR,
                                                     .HeaderWritten = true},
                                           FlushCase{.Name = "AfterTheHeaderNoMedia",
                                                     .Nth = 3,
                                                     .Injected = EFI_NO_MEDIA,
                                                     .Expected = EFI_NO_MEDIA,
                                                     .HeaderWritten = true},
                                           FlushCase{.Name = "AfterTheHeaderUnsupported",
                                                     .Nth = 3,
                                                     .Injected = EFI_UNSUPPORTED,
                                                     .Expected = EFI_SUCCESS,
                                                     .HeaderWritten = true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace raw_dump_test
