// The whole crash cycle as a platform lives it: the crashed operating system
// leaves its variables, the next boot dumps and resets, the boot after that
// finds nothing to do and the image is still there.
#include <gtest/gtest.h>

#include <cstring>

#include "crashdump/dump_partition_search.h"
#include "format/raw_dump_format.h"
#include "platform/firmware_services.h"
#include "startup/image_entry.h"
#include "startup/offline_dump_config_table.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/gpt_builder.h"
#include "tests/fake_firmware/gpt_disk.h"
#include "tests/support/external_guids.h"

namespace {

constexpr EFI_GUID DumpPartitionGuid = {0x5EED0001, 0xAAAA, 0xBBBB, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr uint64_t OsData = 0x1122334455667788ULL;
constexpr uint32_t ContextRecords = 3;
// Page counts of the two dumpable ranges. With the processor context they make the three sections
// ExpectCompleteImage looks for.
constexpr uint64_t RangePages[] = {3, 5};

// The record count sits in the first four bytes and the records start at
// RawDumpContextRecordsOffset; bytes between them stay zero. Each record byte depends on its
// index, so data copied from a slightly wrong offset does not compare equal.
std::vector<uint8_t> CrashContext() {
  std::vector<uint8_t> Bytes(RawDumpContextRecordsOffset +
                             ContextRecords * RawDumpContextRecordSize);
  std::memcpy(Bytes.data(), &ContextRecords, sizeof(ContextRecords));
  for (size_t Index = RawDumpContextRecordsOffset; Index < Bytes.size(); ++Index) {
    Bytes[Index] = static_cast<uint8_t>(Index ^ 0x5A);
  }
  return Bytes;
}

// What the platform keeps across a reset: non-volatile variables and the disk.
struct Platform {
  FakeFirmware::VariableStore Variables;
  std::shared_ptr<DiskStorage> Disk;
  uint64_t DiskSize = 0;
  uint32_t BlockSize = 512;
};

// One boot: a fresh firmware over the platform's variables and disk, the
// driver loaded through its image entry.
class Boot {
 public:
  explicit Boot(const Platform &State) {
    Firmware.RestoreVariables(State.Variables);
    for (uint64_t Pages : RangePages) {
      Ranges.push_back({Firmware.AddHostRange(EfiConventionalMemory, Pages), Pages});
    }
    Firmware.AddVirtualRange(EfiMemoryMappedIO, 0xFEC00000, 1);
    Disk = std::make_unique<GptDisk>(
        std::make_unique<FakeDisk>(State.Disk, 0, State.DiskSize, State.BlockSize));
    Disk->Install(Firmware, DevicePathBuilder().Pci(2, 0));
    LoadStatus = OfflineDumpEntry(nullptr, Firmware.SystemTable());
  }
  ~Boot() {
    SystemTable = nullptr;
    BootServices = nullptr;
    RuntimeServices = nullptr;
  }

  const OfflineDumpConfigTable &Record() {
    auto *Table = static_cast<const OfflineDumpConfigTable *>(
        Firmware.FindConfigurationTable(ConfigRecordGuid));
    EXPECT_NE(Table, nullptr);
    static const OfflineDumpConfigTable None{};
    return Table != nullptr ? *Table : None;
  }
  // The boot manager signals ready-to-boot before each boot option it tries.
  void ReachReadyToBoot() {
    Firmware.SignalEventGroup(ReadyToBootGroupGuid);
    Firmware.SignalEventGroup(ReadyToBootGroupGuid);
  }
  // What the next boot finds: the variables as they were at a power cut, if
  // there was one.
  Platform Leave(const Platform &Before) const {
    return {Firmware.VariablesAtPowerCut().value_or(Firmware.NonVolatileVariables()), Before.Disk,
            Before.DiskSize, Before.BlockSize};
  }
  FakeDisk &Partition() const {
    for (const auto &P : Disk->Partitions()) {
      if (P.Entry.Unique == DumpPartitionGuid) {
        return *P.Disk;
      }
    }
    ADD_FAILURE() << "the dump partition has no handle";
    std::abort();
  }

  FakeFirmware Firmware;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, uint64_t>> Ranges;
  std::unique_ptr<GptDisk> Disk;
  EFI_STATUS LoadStatus;
};

// A disk of 8 MiB whose dump partition holds 4 MiB, in blocks of 512 or 4096 bytes.
Platform CrashedPlatform(uint32_t BlockSize = 512) {
  const uint64_t PerMiB = (1 << 20) / BlockSize;
  auto Disk = GptBuilder(BlockSize, 8 * PerMiB)
                  .Add(DumpTypeGuid, DumpPartitionGuid, PerMiB, 5 * PerMiB - 1)
                  .Build();
  Platform State{{}, Disk->Storage(), Disk->Size(), BlockSize};
  FakeFirmware Os;  // only to fill the variable store
  std::vector<uint8_t> Setup(5068, 0);
  Setup[2256] = 1;
  Os.PutVariable(u"Setup", PlatformSetupGuid, Setup);
  Os.PutVariable(u"OfflineCpuContext", OsVendorGuid, CrashContext());
  Os.PutVariable(u"OfflineMemoryDumpUseCapability", OsVendorGuid, {0x01});
  std::vector<uint8_t> OsBytes(8);
  std::memcpy(OsBytes.data(), &OsData, 8);
  Os.PutVariable(u"OfflineMemoryDumpOsData", OsVendorGuid, OsBytes);
  State.Variables = Os.NonVolatileVariables();
  return State;
}

template <typename T>
T ReadRecord(const FakeDisk &Disk, uint64_t Offset) {
  T Value;
  auto Bytes = Disk.Read(Offset, sizeof(T));
  // Copying avoids reading a T through a byte pointer that may not be aligned for it.
  std::memcpy(&Value, Bytes.data(), sizeof(T));
  return Value;
}

// Reads the image back through the layout definition and checks every record
// against the boot's memory map and the context left by the crash.
void ExpectCompleteImage(const Boot &Dumped) {
  const FakeDisk &Disk = Dumped.Partition();
  auto Header = ReadRecord<RawDumpHeader>(Disk, 0);
  ASSERT_EQ(std::memcmp(Header.Signature, RawDumpSignature, 8), 0);
  // EXPECT_EQ takes its arguments by reference; the unary plus makes a temporary value, so no
  // reference is bound to a field of the record, which a packed field would not allow.
  EXPECT_EQ(+Header.Version, RawDumpVersion);
  EXPECT_EQ(+Header.Flags, RawDumpHeaderFlags);
  EXPECT_EQ(+Header.OsData, OsData);
  EXPECT_EQ(+Header.Reserved1, 0u);
  EXPECT_EQ(+Header.Mode, RawDumpMode);
  EXPECT_EQ(+Header.Reserved2, 0u);
  // This is an ASSERT because the loop below trusts the count: a wrong one would read section
  // headers that do not exist.
  ASSERT_EQ(+Header.SectionCount, std::size(RangePages) + 1);

  // Tracks where the next section's data must start. The sections lie back to back, so after the
  // 3-page range the expected offset grows by 12288, and after the 5-page one by 20480.
  uint64_t DataOffset = RawDumpFirstDataOffset(Header.SectionCount);
  for (uint32_t Index = 0; Index < Header.SectionCount; ++Index) {
    SCOPED_TRACE(testing::Message() << "section " << Index);
    auto Section = ReadRecord<RawDumpSection>(Disk, RawDumpHeaderSize + Index * RawDumpSectionSize);
    EXPECT_EQ(+Section.Flags, RawDumpSectionFlags);
    EXPECT_EQ(+Section.Version, RawDumpSectionVersion);
    EXPECT_EQ(+Section.Offset, DataOffset);
    // The buffer is zero-filled and compared whole, so the padding behind the name must be zero
    // too.
    char Name[RawDumpSectionNameSize] = {};
    const bool IsRange = Index < std::size(RangePages);
    std::strcpy(Name, IsRange ? RawDumpMemoryRangeName : RawDumpProcessorContextName);
    EXPECT_EQ(std::memcmp(Section.Name, Name, sizeof(Name)), 0);
    if (IsRange) {
      const auto [Base, Pages] = Dumped.Ranges[Index];
      EXPECT_EQ(+Section.Type, RawDumpSectionTypeMemoryRange);
      EXPECT_EQ(+Section.MemoryRange.Base, Base);
      ASSERT_EQ(+Section.Size, Pages * 4096);
      auto Data = Disk.Read(Section.Offset, Section.Size);
      // Base is a real address in the test process, so the image is compared with the memory
      // itself. This works only while the dumped boot is alive and its ranges are unchanged.
      EXPECT_EQ(std::memcmp(Data.data(), reinterpret_cast<const void *>(Base), Section.Size), 0);
    } else {
      EXPECT_EQ(+Section.Type, RawDumpSectionTypeProcessorContext);
      EXPECT_EQ(+Section.ProcessorContext.ArchitectureCode, RawDumpArchitectureAmd64);
      EXPECT_EQ(+Section.ProcessorContext.ContextCount, ContextRecords);
      ASSERT_EQ(+Section.Size, ContextRecords * RawDumpContextRecordSize);
      auto Expected = CrashContext();
      // The image holds only the records: the count and the gap before them are dropped, and the
      // count is checked in the section header instead.
      Expected.erase(Expected.begin(), Expected.begin() + RawDumpContextRecordsOffset);
      EXPECT_EQ(Disk.Read(Section.Offset, Section.Size), Expected);
    }
    DataOffset += Section.Size;
  }
  EXPECT_EQ(+Header.DumpSize, DataOffset);
}

TEST(CrashCycleTest, DumpsOnceResetsAndTheNextBootFindsNothingToDo) {
  Platform State = CrashedPlatform();
  std::vector<uint8_t> Image;
  {
    Boot Crashed(State);
    ASSERT_EQ(Crashed.LoadStatus, EFI_SUCCESS);
    EXPECT_EQ(Crashed.Record().CrashContextPresent, 1u);
    EXPECT_EQ(Crashed.Record().DumpCapable, 1u);
    Crashed.ReachReadyToBoot();

    EXPECT_EQ(Crashed.Firmware.ConsoleTextUtf8(), "Performing Crash Dump...\r\n");
    ASSERT_EQ(Crashed.Firmware.PortWrites().size(), 1u) << "the handler ran more than once";
    EXPECT_EQ(Crashed.Firmware.PortWrites()[0].Port, 0xCF9);
    EXPECT_EQ(Crashed.Firmware.PortWrites()[0].Value, 0x06);
    EXPECT_FALSE(Crashed.Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
    EXPECT_EQ(Crashed.Firmware.LivePoolCount(), 0u);
    ExpectCompleteImage(Crashed);

    const size_t Shown = Crashed.Firmware.FindCall("OutputString");
    const size_t Deleted = Crashed.Firmware.FindCall("SetVariable", "OfflineCpuContext");
    const size_t Reset = Crashed.Firmware.FindCall("PortWrite");
    size_t LastWrite = 0;
    for (size_t At = 0; (At = Crashed.Firmware.FindCall("WriteDisk", {}, At)) != FakeFirmware::npos;
         ++At) {
      LastWrite = At;
    }
    EXPECT_LT(Shown, Crashed.Firmware.FindCall("WriteDisk"));
    EXPECT_LT(LastWrite, Deleted);
    EXPECT_LT(Deleted, Reset);
    // The handler runs where the firmware put it: at TPL_CALLBACK.
    const size_t Entered = Crashed.Firmware.FindCall("CloseEvent");
    ASSERT_NE(Entered, FakeFirmware::npos);
    for (size_t At = Entered; At <= Reset; ++At) {
      EXPECT_EQ(Crashed.Firmware.Calls()[At].Tpl, 8u) << Crashed.Firmware.Calls()[At].Service;
    }
    // After the reset only the boot manager's second signal, which runs nothing.
    ASSERT_EQ(Reset + 2, Crashed.Firmware.Calls().size());
    EXPECT_EQ(Crashed.Firmware.Calls().back().Service, "SignalEventGroup");
    Image = Crashed.Partition().Read(0, 1 << 20);
    State = Crashed.Leave(State);
  }
  {
    Boot After(State);
    ASSERT_EQ(After.LoadStatus, EFI_SUCCESS);
    EXPECT_EQ(After.Record().CrashContextPresent, 0u);
    EXPECT_EQ(After.Record().DumpCapable, 1u);
    EXPECT_EQ(After.Firmware.CreatedEventCount(), 0u);
    After.ReachReadyToBoot();
    EXPECT_TRUE(After.Firmware.PortWrites().empty());
    // A normal boot connects nothing and walks no table.
    EXPECT_EQ(After.Firmware.CountCalls("ConnectController"), 0u);
    EXPECT_EQ(After.Firmware.CountCalls("ReadPagingState"), 0u);
    EXPECT_EQ(After.Partition().Read(0, 1 << 20), Image) << "the saved image changed";
  }
}

// Disks of 4 KiB logical blocks (4Kn): the GPT at LBA 1 lies 4096 bytes in,
// and the image's unaligned records end in partial blocks.
TEST(CrashCycleTest, ADiskOf4KiBBlocksTakesACompleteDump) {
  Platform State = CrashedPlatform(4096);
  Boot Crashed(State);
  Crashed.ReachReadyToBoot();
  EXPECT_EQ(Crashed.Firmware.ConsoleTextUtf8(), "Performing Crash Dump...\r\n");
  EXPECT_EQ(Crashed.Partition().Media().BlockSize, 4096u);
  ExpectCompleteImage(Crashed);
  EXPECT_FALSE(Crashed.Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
}

// A boot manager that arms its watchdog before signalling ready-to-boot
// would reset the platform part way through any dump longer than it.
TEST(CrashCycleTest, AWatchdogArmedBeforeReadyToBootDoesNotCutTheDump) {
  Platform State = CrashedPlatform();
  Boot Crashed(State);
  // 8 s, and a disk that takes a second for every 2 KiB: the dump takes about 20 s.
  Crashed.Firmware.SetWatchdogTimer(8, 0, 0, nullptr);
  Crashed.Firmware.SetWriteSpeed(2048);
  Crashed.ReachReadyToBoot();
  EXPECT_FALSE(Crashed.Firmware.WatchdogExpired());
  EXPECT_GT(Crashed.Firmware.Now(), 8 * FakeFirmware::TicksPerSecond) << "the dump was quicker";
  const size_t Disarmed = Crashed.Firmware.FindCall("SetWatchdogTimer", "0");
  ASSERT_NE(Disarmed, FakeFirmware::npos);
  EXPECT_LT(Disarmed, Crashed.Firmware.FindCall("WriteDisk"));
  ExpectCompleteImage(Crashed);
  EXPECT_EQ(Crashed.Firmware.PortWrites().size(), 1u);
}

// Dumps that never end (the power goes, the machine hangs and is reset) are
// counted as they begin: after three, the platform boots with the context
// kept, the record and the console saying so, and no dump is tried.
TEST(CrashCycleTest, ThreeUnfinishedDumpsAndTheContextIsKeptForTheOs) {
  Platform State = CrashedPlatform();
  for (UINT32 Attempt = 0; Attempt < 3; ++Attempt) {
    SCOPED_TRACE(testing::Message() << "attempt " << Attempt + 1);
    Boot Cut(State);
    EXPECT_EQ(Cut.Record().CrashContextPresent, 1u);
    EXPECT_EQ(Cut.Record().DumpAttempts, Attempt);
    Cut.Firmware.CutPowerAt("WriteDisk", 2);
    Cut.ReachReadyToBoot();
    EXPECT_EQ(Cut.Firmware.ConsoleTextUtf8(), "Performing Crash Dump...\r\n");
    ASSERT_TRUE(Cut.Firmware.VariablesAtPowerCut());
    State = Cut.Leave(State);
  }
  {
    Boot GivenUp(State);
    EXPECT_EQ(GivenUp.Record().CrashContextPresent, 1u);
    EXPECT_EQ(GivenUp.Record().DumpAttempts, 3u);
    GivenUp.Firmware.ClearCalls();
    GivenUp.ReachReadyToBoot();
    EXPECT_EQ(GivenUp.Firmware.ConsoleTextUtf8(),
              "Offline crash dump: 3 dump attempts did not finish; no dump this boot, the crash "
              "context is kept for the operating system.\r\n");
    EXPECT_EQ(GivenUp.Firmware.CountCalls("LocateHandleBuffer"), 0u);
    EXPECT_EQ(GivenUp.Firmware.CountCalls("WriteDisk"), 0u);
    EXPECT_EQ(GivenUp.Firmware.CountCalls("SetVariable"), 0u);
    EXPECT_TRUE(GivenUp.Firmware.PortWrites().empty()) << "the boot option must run";
    EXPECT_TRUE(GivenUp.Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
    EXPECT_EQ(GivenUp.Firmware.LivePoolCount(), 0u);
    // The OS reads the context and takes it away; its count goes at the next boot.
    GivenUp.Firmware.SetVariable(u"OfflineCpuContext", &OsVendorGuid, 0, 0, nullptr);
    State = GivenUp.Leave(State);
  }
  Boot Clean(State);
  EXPECT_EQ(Clean.Record().CrashContextPresent, 0u);
  EXPECT_EQ(Clean.Record().DumpAttempts, 0u);
  EXPECT_FALSE(Clean.Firmware.FindVariable(u"OfflineDumpAttempts", OsVendorGuid));
}

TEST(CrashCycleTest, ADumpCutByAPowerLossIsTriedAgainAndCompletes) {
  Platform State = CrashedPlatform();
  {
    Boot Cut(State);
    Cut.Firmware.CutPowerAt("WriteDisk", 5);
    Cut.ReachReadyToBoot();
    State = Cut.Leave(State);
  }
  {
    Boot Again(State);
    EXPECT_EQ(Again.Record().DumpAttempts, 1u);
    Again.ReachReadyToBoot();
    ExpectCompleteImage(Again);
    EXPECT_FALSE(Again.Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
    EXPECT_FALSE(Again.Firmware.FindVariable(u"OfflineDumpAttempts", OsVendorGuid));
    State = Again.Leave(State);
  }
  Boot Quiet(State);
  EXPECT_EQ(Quiet.Record().CrashContextPresent, 0u);
}

// Attempts spent on one crash do not count against the next one: an OS that
// crashes again leaves a context of other bytes over the kept one.
TEST(CrashCycleTest, ANewCrashAfterGivingUpIsDumped) {
  Platform State = CrashedPlatform();
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Boot Cut(State);
    Cut.Firmware.CutPowerAt("WriteDisk", 2);
    Cut.ReachReadyToBoot();
    State = Cut.Leave(State);
  }
  auto Key = std::make_pair(std::u16string(u"OfflineCpuContext"), ToString(OsVendorGuid));
  State.Variables[Key].Data.back() ^= 0xFF;
  Boot NewCrash(State);
  EXPECT_EQ(NewCrash.Record().DumpAttempts, 0u);
  NewCrash.ReachReadyToBoot();
  EXPECT_EQ(NewCrash.Firmware.ConsoleTextUtf8(), "Performing Crash Dump...\r\n");
  EXPECT_EQ(NewCrash.Firmware.PortWrites().size(), 1u);
  EXPECT_FALSE(NewCrash.Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
}

TEST(CrashCycleTest, AFailedDeletionMakesTheNextBootDumpAgain) {
  Platform State = CrashedPlatform();
  {
    Boot Crashed(State);
    // Both ways of deleting it fail.
    Crashed.Firmware.FailVariableWrites(u"OfflineCpuContext", 2, EFI_DEVICE_ERROR);
    Crashed.ReachReadyToBoot();
    EXPECT_EQ(Crashed.Firmware.PortWrites().size(), 1u);
    EXPECT_TRUE(Crashed.Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
    State = Crashed.Leave(State);
  }
  {
    Boot Again(State);
    EXPECT_EQ(Again.Record().CrashContextPresent, 1u);
    Again.ReachReadyToBoot();
    EXPECT_EQ(Again.Firmware.ConsoleTextUtf8(), "Performing Crash Dump...\r\n");
    EXPECT_EQ(Again.Firmware.PortWrites().size(), 1u);
    EXPECT_FALSE(Again.Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
    ExpectCompleteImage(Again);
    State = Again.Leave(State);
  }
  Boot Quiet(State);
  EXPECT_EQ(Quiet.Record().CrashContextPresent, 0u);
}

// A context left without runtime access (by a loader, say) is refused by
// firmware when deleted with attributes other than its own: it must still go
// after one dump, or every boot dumps again and the OS never runs.
class ContextAttributesTest : public ::testing::TestWithParam<UINT32> {};

TEST_P(ContextAttributesTest, TheContextIsDeletedAfterOneDump) {
  Platform State = CrashedPlatform();
  auto Key = std::make_pair(std::u16string(u"OfflineCpuContext"), ToString(OsVendorGuid));
  ASSERT_EQ(State.Variables.count(Key), 1u);
  State.Variables[Key].Attributes = GetParam();
  {
    Boot Crashed(State);
    EXPECT_EQ(Crashed.Record().CrashContextPresent, 1u);
    Crashed.ReachReadyToBoot();
    EXPECT_EQ(Crashed.Firmware.ConsoleTextUtf8(), "Performing Crash Dump...\r\n");
    ExpectCompleteImage(Crashed);
    EXPECT_FALSE(Crashed.Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
    EXPECT_EQ(Crashed.Firmware.PortWrites().size(), 1u);
    State = Crashed.Leave(State);
  }
  Boot After(State);
  EXPECT_EQ(After.Record().CrashContextPresent, 0u);
  After.ReachReadyToBoot();
  EXPECT_TRUE(After.Firmware.PortWrites().empty());
  EXPECT_EQ(After.Firmware.ConsoleTextUtf8(), "");
}

// Non-volatile with boot-service access only; and the attributes the OS's tools use.
INSTANTIATE_TEST_SUITE_P(Attributes, ContextAttributesTest, ::testing::Values(3u, 7u),
                         [](const auto &Info) {
                           return "Attributes" + std::to_string(Info.param);
                         });

}  // namespace
