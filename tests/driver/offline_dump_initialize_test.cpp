// Start-up: the configuration record, the setup option and arming.
#include <gtest/gtest.h>

#include <cstring>

#include "crashdump/ready_to_boot_dump.h"
#include "platform/firmware_services.h"
#include "startup/image_entry.h"
#include "startup/offline_dump_config_table.h"
#include "tests/fake_firmware/firmware_test.h"
#include "tests/support/external_guids.h"

namespace {

// What a fresh page holds before the driver writes to it. A byte that still has this value counts
// as untouched.
constexpr uint8_t PageFill = 0x5C;

// The default size is the one the driver asks for. A size of 2257 makes the byte at 2256 the last
// one, while 2256 leaves it out and returns nothing but ones.
std::vector<uint8_t> SetupWithByte(uint8_t Value, size_t Size = 5068) {
  std::vector<uint8_t> Setup(Size, 0x01);  // every other byte 1: only 2256 may count
  if (Size > 2256) {
    Setup[2256] = Value;
  }
  return Setup;
}

class StartupTest : public FirmwareTest {
 protected:
  StartupTest() {
    // Both fills must be set before OfflineDumpInitialize allocates anything.
    Firmware.SetPageFill(PageFill);
    // A Setup byte that no read filled would then say "capable".
    Firmware.SetPoolFill(0x01);
  }

  void LeaveCrashContext() {
    // The contents do not matter, since the driver asks only whether the variable exists.
    Firmware.PutVariable(u"OfflineCpuContext", OsVendorGuid, std::vector<uint8_t>(8 + 1232));
  }

  // Null when no record was published. Otherwise it points into the page the driver allocated.
  const OfflineDumpConfigTable *Record() const {
    return static_cast<const OfflineDumpConfigTable *>(
        Firmware.FindConfigurationTable(ConfigRecordGuid));
  }
};

TEST_F(StartupTest, NoCrashContextPublishesZeroAndArmsNothing) {
  Firmware.PutVariable(u"Setup", PlatformSetupGuid, SetupWithByte(1));
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  const OfflineDumpConfigTable *Table = Record();
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->Version, 1u);
  EXPECT_EQ(Table->CrashContextPresent, 0u);
  EXPECT_EQ(Table->DumpCapable, 1u);
  EXPECT_EQ(Table->Reserved1, 0u);
  EXPECT_EQ(Table->DumpAttempts, 0u);
  EXPECT_EQ(Firmware.CreatedEventCount(), 0u);
  ExpectPoolClean();
}

TEST_F(StartupTest, CrashContextArmsTheReadyToBootHandler) {
  LeaveCrashContext();
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->CrashContextPresent, 1u);
  EXPECT_EQ(Record()->DumpCapable, 0u);  // no Setup variable at all
  auto Live = Firmware.LiveEvents();
  ASSERT_EQ(Live.size(), 1u);
  const auto *Event = Firmware.FindEvent(Live[0]);
  EXPECT_EQ(Event->Type, 0x200u);   // EVT_NOTIFY_SIGNAL
  EXPECT_EQ(Event->NotifyTpl, 8u);  // TPL_CALLBACK
  EXPECT_EQ(Event->Notify, &OnReadyToBoot);
  EXPECT_EQ(Event->Context, nullptr);
  ASSERT_TRUE(Event->Group.has_value());
  EXPECT_EQ(*Event->Group, ReadyToBootGroupGuid);
  ExpectPoolClean();
}

// The variable exists, but its probe fails for another reason. That counts as no context, and so
// nothing is armed.
TEST_F(StartupTest, ContextProbeCountsOnlyBufferTooSmallAsPresent) {
  LeaveCrashContext();
  // Setup is missing in this test, yet asking for it is still the first GetVariable call.
  Firmware.FailCall("GetVariable", 2, EFI_DEVICE_ERROR);  // the probe follows the Setup read
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->CrashContextPresent, 0u);
  EXPECT_EQ(Firmware.CreatedEventCount(), 0u);
}

TEST_F(StartupTest, TheVariablesAreReadByTheirNamesWithTheSizesGiven) {
  LeaveCrashContext();
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  const auto &Reads = Firmware.VariableReads();
  ASSERT_EQ(Reads.size(), 3u);
  EXPECT_EQ(Reads[0].Name, u"Setup");
  EXPECT_EQ(Reads[0].Guid, PlatformSetupGuid);
  EXPECT_EQ(Reads[0].DataSize, 5068u);
  EXPECT_EQ(Reads[1].Name, u"OfflineCpuContext");
  EXPECT_EQ(Reads[1].Guid, OsVendorGuid);
  EXPECT_EQ(Reads[1].DataSize, 0u);
  // The attempts record, absent here, so the context is not read for its CRC.
  EXPECT_EQ(Reads[2].Name, u"OfflineDumpAttempts");
  EXPECT_EQ(Reads[2].Guid, OsVendorGuid);
  EXPECT_EQ(Reads[2].DataSize, 8u);
}

struct RevisionCase {
  UINT32 Revision;
  bool Armed;
};

class RevisionTest : public StartupTest, public ::testing::WithParamInterface<RevisionCase> {};

// Below UEFI 2.0 there are no event groups: the context is reported, nothing armed.
TEST_P(RevisionTest, ArmsFromUefi2On) {
  Firmware.SetRevision(GetParam().Revision);
  LeaveCrashContext();
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->CrashContextPresent, 1u);
  EXPECT_EQ(Firmware.LiveEvents().size(), GetParam().Armed ? 1u : 0u);
  // On old firmware the call must not even be tried, since CreateEventEx came with UEFI 2.0.
  EXPECT_EQ(Firmware.CountCalls("CreateEventEx"), GetParam().Armed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Revisions, RevisionTest,
                         ::testing::Values(RevisionCase{.Revision = 0x1000A, .Armed = false},
                                           RevisionCase{.Revision = 0x1FFFF, .Armed = false},
                                           RevisionCase{.Revision = 0x20000, .Armed = true},
                                           RevisionCase{.Revision = 0x20046, .Armed = true}),
                         [](const auto &Info) {
                           return "Revision" + std::to_string(Info.param.Revision);
                         });

// Arming is best effort: the record and the returned status do not depend on it.
TEST_F(StartupTest, FailedArmingStillReportsTheContext) {
  LeaveCrashContext();
  Firmware.FailCall("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->CrashContextPresent, 1u);
  EXPECT_TRUE(Firmware.LiveEvents().empty());
}

struct SetupCase {
  const char *Name;
  // Without a value the variable is not created at all, which differs from one that is too short.
  std::optional<std::vector<uint8_t>> Setup;
  UINT32 DumpCapable;
  EFI_STATUS ReadStatus = EFI_SUCCESS;  // injected into the Setup read
};

// GoogleTest prints a failing parameter through this. Without it the message would show the raw
// bytes of the struct.
void PrintTo(const SetupCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SetupOptionTest : public StartupTest, public ::testing::WithParamInterface<SetupCase> {};

// Start-up succeeds in every case; a Setup variable that cannot be used only turns the capability
// off.
TEST_P(SetupOptionTest, DumpCapableComesOnlyFromAByteTheReadFilled) {
  if (GetParam().Setup) {
    Firmware.PutVariable(u"Setup", PlatformSetupGuid, *GetParam().Setup);
  }
  if (GetParam().ReadStatus != EFI_SUCCESS) {
    Firmware.FailCall("GetVariable", 1, GetParam().ReadStatus);
  }
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->DumpCapable, GetParam().DumpCapable);
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(
    Setup, SetupOptionTest,
    ::testing::Values(
        SetupCase{.Name = "One", .Setup = SetupWithByte(1), .DumpCapable = 1},
        SetupCase{.Name = "Three", .Setup = SetupWithByte(3), .DumpCapable = 0},
        SetupCase{.Name = "AllOnes", .Setup = SetupWithByte(0xFF), .DumpCapable = 0},
        SetupCase{.Name = "Zero", .Setup = SetupWithByte(0), .DumpCapable = 0},
        SetupCase{
            .Name = "ShortestThatHoldsTheByte", .Setup = SetupWithByte(1, 2257), .DumpCapable = 1},
        SetupCase{.Name = "EndsBeforeTheByte", .Setup = SetupWithByte(1, 2256), .DumpCapable = 0},
        SetupCase{.Name = "LargerThanTheBuffer", .Setup = SetupWithByte(1, 5069), .DumpCapable = 0},
        SetupCase{.Name = "Missing", .Setup = std::nullopt, .DumpCapable = 0},
        // The bytes arrived, then the read failed: they count for nothing.
        SetupCase{.Name = "ReadFailsAfterItsTransfer",
                  .Setup = SetupWithByte(1),
                  .DumpCapable = 0,
                  .ReadStatus = EFI_DEVICE_ERROR},
        SetupCase{.Name = "ReadWarns",
                  .Setup = SetupWithByte(1),
                  .DumpCapable = 1,
                  .ReadStatus = StaleDataWarning}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(StartupTest, RecordPageIsOneNvsPageBelow4GibWithOnlyTheFieldsWritten) {
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.PageAllocations().size(), 1u);
  const auto &Page = Firmware.PageAllocations()[0];
  EXPECT_EQ(Page.Type, 1u);         // AllocateMaxAddress
  EXPECT_EQ(Page.MemoryType, 10u);  // EfiACPIMemoryNVS
  EXPECT_EQ(Page.Pages, 1u);
  EXPECT_EQ(Page.Limit, 0x100000000u);
  EXPECT_LE(Page.Address + 4096, 0x100000000u) << "the page reaches above 4 GiB";
  EXPECT_FALSE(Page.Freed);
  // The record starts at the first byte of the page, so the offsets below are offsets within the
  // record.
  ASSERT_EQ(reinterpret_cast<UINT64>(Record()), Page.Address);

  const auto *Bytes = reinterpret_cast<const uint8_t *>(Page.Address);
  // These four bytes lie between fields. They keep the fill only if the driver writes field by
  // field and neither clears the page nor copies a whole struct over it.
  for (size_t Offset = 12; Offset < 16; ++Offset) {
    EXPECT_EQ(Bytes[Offset], PageFill) << "gap byte " << Offset << " written";
  }
  for (size_t Offset = OfflineDumpConfigTableFieldsEnd; Offset < EFI_PAGE_SIZE; ++Offset) {
    // ASSERT stops at the first byte that differs, where EXPECT could report thousands.
    ASSERT_EQ(Bytes[Offset], PageFill) << "byte " << Offset << " written";
  }
}

// Of the two publishing failures this is the one that start-up returns to its caller, so the event
// must be gone by then.
TEST_F(StartupTest, FailedPageAllocationPublishesNothingAndDisarms) {
  LeaveCrashContext();
  Firmware.FailCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OfflineDumpInitialize(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Firmware.CountCalls("InstallConfigurationTable"), 0u);
  EXPECT_EQ(Record(), nullptr);
  // One event was created and none is live, which shows that arming came before the page
  // allocation and was undone after it failed.
  EXPECT_EQ(Firmware.CreatedEventCount(), 1u);
  EXPECT_TRUE(Firmware.LiveEvents().empty()) << "handler would outlive the driver image";
  ExpectPoolClean();
}

// Here a page exists but nothing refers to it, so it must be given back. Unlike a failed page
// allocation, this does not fail start-up.
TEST_F(StartupTest, FailedInstallationFreesThePageAndStillSucceeds) {
  Firmware.FailCall("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.PageAllocations().size(), 1u);
  EXPECT_TRUE(Firmware.PageAllocations()[0].Freed);
  EXPECT_EQ(Record(), nullptr);
  ExpectPoolClean();
}

TEST_F(StartupTest, SetupBufferAllocationFailureGivesNotCapable) {
  Firmware.PutVariable(u"Setup", PlatformSetupGuid, SetupWithByte(1));
  // The first pool allocation is the buffer for Setup. The variable itself says "capable", so the
  // 0 below comes from the failed allocation.
  Firmware.FailCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->DumpCapable, 0u);
  ExpectPoolClean();
}

TEST(ImageEntryTest, KeepsTheFirmwareTablesAndReturnsTheStartupStatus) {
  FakeFirmware Firmware;
  // Forces a status other than success, so the test can see that the entry point passes on the
  // result of start-up.
  Firmware.FailCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OfflineDumpEntry(nullptr, Firmware.SystemTable()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SystemTable, Firmware.SystemTable());
  EXPECT_EQ(BootServices, Firmware.BootServices());
  EXPECT_EQ(RuntimeServices, Firmware.RuntimeServices());
  // The three globals point into the local Firmware, which is destroyed when the test ends. Left
  // as they are, they would dangle in later tests of the same program.
  SystemTable = nullptr;
  BootServices = nullptr;
  RuntimeServices = nullptr;
}

}  // namespace
