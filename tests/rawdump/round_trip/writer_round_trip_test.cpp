// Round trips through the driver's own code: images that WriteRawDump puts on
// a fake firmware's partition are valid to the tool, and what the tool shows
// and extracts is what the firmware held.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "crashdump/dump_partition_search.h"
#include "crashdump/raw_dump_writer.h"
#include "format/offline_dump_variables.h"
#include "format/raw_dump_format.h"
#include "tests/fake_firmware/disk_image_file.h"
#include "tests/fake_firmware/fake_disk.h"
#include "tests/fake_firmware/firmware_test.h"
#include "tests/fake_firmware/gpt_disk.h"
#include "tests/rawdump/test_support.h"

namespace {

// The tool reads a fake disk in place, so images of huge virtual ranges are
// never held in memory.
class FakeDiskSource : public ByteSource {
 public:
  // Keeps a reference only, so the disk must outlive the source. Bytes written to the disk later
  // are seen by later reads.
  explicit FakeDiskSource(FakeDisk &Disk) : Disk_(Disk) {}
  uint64_t Size() const override { return Disk_.Size(); }
  void Read(uint64_t Offset, std::span<uint8_t> Out) const override {
    const auto Bytes = Disk_.Read(Offset, Out.size());
    std::copy(Bytes.begin(), Bytes.end(), Out.begin());
  }
  void Write(uint64_t Offset, std::span<const uint8_t> In) override {
    Disk_.Write(Offset, {In.begin(), In.end()});
  }
  // Nothing is buffered here: Write has handed its bytes to the fake disk before it returns.
  void Sync() override {}

 private:
  FakeDisk &Disk_;
};

// One entry of the fake firmware's memory map. A nonzero VirtualStart places the range at that
// address with no test memory behind it; Pages may be 0.
struct MapEntry {
  UINT32 Type;
  UINT64 Pages;
  EFI_PHYSICAL_ADDRESS VirtualStart = 0;  // 0: host pages
};

// One firmware state and the partition to dump it on. ContextRecords tells two cases apart:
// nullopt sets no context variable and expects no context section, while 0 sets a variable without
// records and still expects a section.
struct WrittenImage {
  const char *Name;
  std::vector<MapEntry> Map;
  std::optional<uint32_t> ContextRecords;
  uint64_t OsData;
  uint64_t PartitionBytes = 64 << 20;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const WrittenImage &Case, std::ostream *Out) { *Out << Case.Name; }

// Builds the variable as the count in its first four bytes and the records from
// RawDumpContextRecordsOffset on; bytes between the two stay zero. The pattern depends on the
// position, so shifted or swapped records would not compare equal. With a Count of 0 only the part
// before the records is left.
std::vector<uint8_t> ContextVariable(uint32_t Count) {
  std::vector<uint8_t> Bytes(RawDumpContextRecordsOffset + Count * RawDumpContextRecordSize);
  std::memcpy(Bytes.data(), &Count, sizeof(Count));
  for (size_t Index = RawDumpContextRecordsOffset; Index < Bytes.size(); ++Index) {
    Bytes[Index] = static_cast<uint8_t>(Index * 7 + Index / RawDumpContextRecordSize);
  }
  return Bytes;
}

// The test's own statement of what the writer leaves out. EfiMemoryMappedIOPortSpace is not among
// the exceptions, so it counts as dumped.
bool IsDumped(UINT32 Type) { return Type != EfiReservedMemoryType && Type != EfiMemoryMappedIO; }

class WriterRoundTripTest : public FirmwareTest,
                            public ::testing::WithParamInterface<WrittenImage> {
 protected:
  // A range the dump should hold. Host marks those backed by the test's own memory, the ones whose
  // bytes can be compared after extraction.
  struct Range {
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Pages;
    bool Host;
    UINT32 Type;
  };

  // The firmware state of the case; returns the ranges the dump should hold, in map order.
  std::vector<Range> SetUpFirmware(const WrittenImage &Case) {
    std::vector<Range> Dumped;
    for (const MapEntry &Entry : Case.Map) {
      EFI_PHYSICAL_ADDRESS Base = Entry.VirtualStart;
      if (Base == 0) {
        // Each range gets its own seed from the number of descriptors before it: with one already
        // there, 41 + 3 = 44. Data taken from the wrong range then differs.
        const uint8_t Seed = static_cast<uint8_t>(Firmware.DescriptorCount() * 41 + 3);
        // For host pages the address is chosen by the fake, so Base is known only after this call.
        Base = Firmware.AddHostRange(Entry.Type, Entry.Pages, [Seed](UINT64 Page, uint8_t *Bytes) {
          for (size_t Index = 0; Index < RawDumpPageSize; ++Index) {
            Bytes[Index] = static_cast<uint8_t>(Seed + Page * 17 + Index * 3 + Index / 509);
          }
        });
      } else {
        Firmware.AddVirtualRange(Entry.Type, Base, Entry.Pages);
      }
      // Ranges of zero pages are kept too, since the writer is expected to give them a section.
      if (IsDumped(Entry.Type)) {
        Dumped.push_back({Base, Entry.Pages, Entry.VirtualStart == 0, Entry.Type});
      }
    }
    if (Case.ContextRecords) {
      Context = ContextVariable(*Case.ContextRecords);
      Firmware.PutVariable(OfflineCpuContextName, OfflineDumpVendorGuid, Context);
    }
    std::vector<uint8_t> OsData(8);
    std::memcpy(OsData.data(), &Case.OsData, 8);
    Firmware.PutVariable(OfflineMemoryDumpOsDataName, OfflineDumpVendorGuid, OsData);
    return Dumped;
  }

  // What SetUpFirmware stored as the context variable, kept for comparison with the extracted
  // records. Empty when the case has no such variable.
  std::vector<uint8_t> Context;
};

TEST_P(WriterRoundTripTest, IsValidAndInfoShowsWhatWasWritten) {
  const WrittenImage &Case = GetParam();
  const auto Ranges = SetUpFirmware(Case);
  FakeDisk Partition(Case.PartitionBytes);
  ASSERT_EQ(WriteRawDump(Partition.Install(Firmware)), EFI_SUCCESS);
  FakeDiskSource Source(Partition);

  const ImageInput Input{.Path = "partition"};
  const ToolResult Verified = RunTool(Source, VerifyOptions{}, Input);
  EXPECT_EQ(Verified.Err, "");
  EXPECT_EQ(Verified.ExitCode, 0);
  EXPECT_TRUE(Verified.Out.starts_with("valid: ")) << Verified.Out;

  InfoOptions Info = TestInfo();
  Info.Json = true;
  const ToolResult Shown = RunTool(Source, Info, Input);
  ASSERT_EQ(Shown.ExitCode, 0) << Shown.Err;
  const auto Json = nlohmann::json::parse(Shown.Out);
  const size_t Count = Ranges.size() + (Case.ContextRecords ? 1 : 0);
  EXPECT_EQ(Json["Header"]["OsData"], fmt::format("{:#x}", Case.OsData));
  EXPECT_EQ(Json["Header"]["SectionCount"], Count);
  ASSERT_EQ(Json["Sections"].size(), Count);
  uint64_t Offset = RawDumpFirstDataOffset(static_cast<uint32_t>(Count));
  for (size_t Index = 0; Index < Ranges.size(); ++Index) {
    SCOPED_TRACE(fmt::format("section {}", Index));
    const auto &Section = Json["Sections"][Index];
    EXPECT_EQ(Section["Type"], 1);
    EXPECT_EQ(Section["Base"], fmt::format("{:#x}", Ranges[Index].Base));
    EXPECT_EQ(Section["Pages"], Ranges[Index].Pages);
    EXPECT_EQ(Section["Offset"], fmt::format("{:#x}", Offset));
    Offset += Ranges[Index].Pages * RawDumpPageSize;
  }
  if (Case.ContextRecords) {
    const auto &Section = Json["Sections"].back();
    EXPECT_EQ(Section["Type"], 2);
    EXPECT_EQ(Section["ContextCount"], *Case.ContextRecords);
    EXPECT_EQ(Section["Offset"], fmt::format("{:#x}", Offset));
    Offset += uint64_t{*Case.ContextRecords} * RawDumpContextRecordSize;
  }
  EXPECT_EQ(Json["Header"]["DumpSize"], fmt::format("{:#x}", Offset));

  // The trailer after it: each range with the type the firmware's map gave it, by address.
  auto ByAddress = Ranges;
  std::erase_if(ByAddress, [](const Range &Range) { return Range.Pages == 0; });
  std::sort(ByAddress.begin(), ByAddress.end(),
            [](const Range &A, const Range &B) { return A.Base < B.Base; });
  uint64_t FirmwareBytes = 0;
  for (size_t Index = 0; Index < ByAddress.size(); ++Index) {
    const Range &Range = ByAddress[Index];
    const auto &Typed = Json["DumpBootFirmware"]["Ranges"][Index];
    EXPECT_EQ(Typed["Base"], fmt::format("{:#x}", Range.Base));
    EXPECT_EQ(Typed["Size"], fmt::format("{:#x}", Range.Pages * RawDumpPageSize));
    EXPECT_EQ(Typed["Type"], Range.Type);
    const bool Firmware = Range.Type == EfiBootServicesData || Range.Type == EfiLoaderData ||
                          Range.Type == EfiACPIReclaimMemory;
    EXPECT_EQ(Typed["Firmware"], Firmware);
    FirmwareBytes += Firmware ? Range.Pages * RawDumpPageSize : 0;
  }
  EXPECT_EQ(Json["DumpBootFirmware"]["Ranges"].size(), ByAddress.size());
  EXPECT_EQ(Json["DumpBootFirmware"]["Bytes"], fmt::format("{:#x}", FirmwareBytes));

  // The bytes: every host range, and the context records, as the firmware held them.
  TempDir Dir;
  ExtractOptions Extract;
  for (const Range &Range : Ranges) {
    if (Range.Host && Range.Pages != 0) {
      Extract.Ranges.push_back(
          {Range.Base, Range.Pages * RawDumpPageSize, Dir / fmt::format("{:x}.bin", Range.Base)});
    }
  }
  if (Case.ContextRecords) {
    Extract.ContextPath = Dir / "context.bin";
  }
  if (Extract.Ranges.empty() && !Extract.ContextPath) {
    return;
  }
  const ToolResult Extracted = RunTool(Source, Extract, Input);
  ASSERT_EQ(Extracted.ExitCode, 0) << Extracted.Err;
  for (const RangeExtract &Range : Extract.Ranges) {
    const auto *Memory = reinterpret_cast<const uint8_t *>(Range.Address);
    EXPECT_TRUE(ReadFile(Range.Path) == std::vector<uint8_t>(Memory, Memory + Range.Length))
        << fmt::format("range at {:#x}", Range.Address);
  }
  if (Extract.ContextPath) {
    EXPECT_TRUE(ReadFile(*Extract.ContextPath) ==
                std::vector<uint8_t>(Context.begin() + RawDumpContextRecordsOffset, Context.end()));
  }
}

const WrittenImage WrittenImages[] = {
    {.Name = "HeaderOnly",
     .Map = {{EfiReservedMemoryType, 4}, {EfiMemoryMappedIO, 1, 0xFEC00000}},
     .ContextRecords = std::nullopt,
     .OsData = 0},
    {.Name = "ContextOnly",
     .Map = {{EfiMemoryMappedIO, 1, 0xFEC00000}},
     .ContextRecords = 2,
     .OsData = 0x77},
    {.Name = "RangesOnly",
     .Map = {{EfiConventionalMemory, 3}, {EfiLoaderData, 1}},
     .ContextRecords = std::nullopt,
     .OsData = 5},
    {.Name = "RangesAndContext",
     .Map = {{EfiBootServicesData, 2},
             {EfiMemoryMappedIO, 4, 0xFEC00000},
             {EfiConventionalMemory, 0},
             {EfiReservedMemoryType, 8},
             {EfiMemoryMappedIOPortSpace, 1},
             {EfiACPIReclaimMemory, 5}},
     .ContextRecords = 3,
     .OsData = 0x1122334455667788},
    {.Name = "ContextOfNoRecords",
     .Map = {{EfiConventionalMemory, 1}},
     .ContextRecords = 0,
     .OsData = 1},
    // Over 4 GiB of data: written in chunks, never held in memory by the fake or the tool.
    {.Name = "RangeOverFourGiB",
     .Map = {{EfiConventionalMemory, 2}, {EfiConventionalMemory, 0x100001, 0x100000000}},
     .ContextRecords = 1,
     .OsData = 9,
     .PartitionBytes = uint64_t{5} << 30},
};

// The case's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Images, WriterRoundTripTest, ::testing::ValuesIn(WrittenImages),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The whole road on a disk partitioned by sgdisk: the driver's search finds
// the partition, its writer fills it, and the tool turns the disk into a core
// in which gdb reads the firmware's memory.
class SgdiskDiskRoundTripTest : public FirmwareTest {};

TEST_F(SgdiskDiskRoundTripTest, TheDiskBecomesACoreThatGdbReads) {
  DiskImageFile File(16 << 20);
  ASSERT_TRUE(File.RunOn(SGDISK_PATH, {"-n", "1:2048:8191", "-t", "1:8300", "-n", "2:8192:32734",
                                       "-t", "2:66C9B323-F7FC-48B6-BF96-6F32E335A428"}));
  GptDisk Disk(LoadDiskImage(File.Path()));
  Disk.Install(Firmware, DevicePathBuilder().Pci(2, 0));
  const auto Base =
      Firmware.AddHostRange(EfiConventionalMemory, 2, [](UINT64 Page, uint8_t *Bytes) {
        for (size_t Index = 0; Index < RawDumpPageSize; ++Index) {
          Bytes[Index] = static_cast<uint8_t>(Page * 101 + Index * 13);
        }
      });
  Firmware.PutVariable(OfflineCpuContextName, OfflineDumpVendorGuid, ContextVariable(1));
  EFI_HANDLE Partition = nullptr;
  ASSERT_EQ(FindDumpPartition(OfflineDumpCapabilityEnabled, &Partition), EFI_SUCCESS);
  ASSERT_EQ(WriteRawDump(Partition), EFI_SUCCESS);

  TempDir Dir;
  FakeDiskSource Source(Disk.Disk());
  const ImageInput Input{.Path = File.Path()};
  InfoOptions Info = TestInfo();
  Info.Json = true;
  const ToolResult Shown = RunTool(Source, Info, Input);
  ASSERT_EQ(Shown.ExitCode, 0) << Shown.Err;
  EXPECT_EQ(nlohmann::json::parse(Shown.Out)["Partition"]["Number"], 2);

  ToElfOptions ToElf = TestToElf();
  ToElf.CorePath = Dir / "core";
  ASSERT_EQ(RunTool(Source, ToElf, Input).ExitCode, 0);
  const ProgramResult Printed =
      RunProgram(fmt::format("{} -nx -batch -ex 'core-file {}' -ex 'x/4xb {:#x}'", GDB_PATH,
                             ToElf.CorePath, Base + 4096 + 1));
  const auto *Memory = reinterpret_cast<const uint8_t *>(Base + 4096 + 1);
  EXPECT_NE(
      Printed.Output.find(fmt::format("{:#x}:\t{:#04x}\t{:#04x}\t{:#04x}\t{:#04x}\n",
                                      Base + 4096 + 1, Memory[0], Memory[1], Memory[2], Memory[3])),
      std::string::npos)
      << Printed.Output;
}

}  // namespace
