// Start-up: the configuration record, the setup option and arming.
#include <gtest/gtest.h>

#include <cstring>

#include "crashdump/ready_to_boot_dump.h"
#include "platform/firmware_services.h"
#include "platform/offline_dump_variables.h"
#include "startup/image_entry.h"
#include "startup/offline_dump_config_table.h"
#include "startup/setup_option.h"
#include "tests/fake_firmware/firmware_test.h"

namespace {

// Nonzero, so a byte the start-up code zeroed can be told from one it left alone.
constexpr uint8_t PageFill = 0x5C;

// A Size of 2256 ends just before the byte at offset 2256, so Value is dropped then; 2257 is the
// shortest size that stores it.
std::vector<uint8_t> SetupWithByte(uint8_t Value, size_t Size = SetupVariableReadSize) {
  std::vector<uint8_t> Setup(Size, 0x01);  // every other byte 1: only 2256 may count
  if (Size > SetupDumpCapableOffset) {
    Setup[SetupDumpCapableOffset] = Value;
  }
  return Setup;
}

class StartupTest : public FirmwareTest {
 protected:
  StartupTest() { Firmware.SetPageFill(PageFill); }

  // The zero-filled bytes are enough here because these tests depend on the variable's presence,
  // not on its content.
  void LeaveCrashContext() {
    Firmware.PutVariable(OfflineCpuContextName, OfflineDumpVendorGuid,
                         std::vector<uint8_t>(8 + 1232));
  }

  // Null until a record is published, so a test that dereferences it relies on the installation
  // having succeeded.
  const OfflineDumpConfigTable *Record() const {
    return static_cast<const OfflineDumpConfigTable *>(
        Firmware.FindConfigurationTable(OfflineDumpConfigTableGuid));
  }
};

// The two findings are independent: the setup byte is reported as 1 even though there is no
// context to dump, and it does not arm the handler by itself.
TEST_F(StartupTest, NoCrashContextPublishesZeroAndArmsNothing) {
  Firmware.PutVariable(SetupVariableName, SetupVariableGuid, SetupWithByte(1));
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  const OfflineDumpConfigTable *Table = Record();
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->Version, 1u);
  EXPECT_EQ(Table->CrashContextPresent, 0u);
  EXPECT_EQ(Table->DumpCapable, 1u);
  EXPECT_EQ(Table->Reserved1, 0u);
  EXPECT_EQ(Table->Reserved2, 0u);
  EXPECT_EQ(Firmware.CreatedEventCount(), 0u);
  ExpectPoolClean();
}

TEST_F(StartupTest, CrashContextArmsTheReadyToBootHandler) {
  LeaveCrashContext();
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->CrashContextPresent, 1u);
  EXPECT_EQ(Record()->DumpCapable, 0u);  // no Setup variable at all
  // Live events are those created and not closed since, so this also shows that start-up leaves
  // the handler armed when it returns.
  auto Live = Firmware.LiveEvents();
  ASSERT_EQ(Live.size(), 1u);
  const auto *Event = Firmware.FindEvent(Live[0]);
  EXPECT_EQ(Event->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Event->NotifyTpl, TPL_CALLBACK);
  EXPECT_EQ(Event->Notify, &OnReadyToBoot);
  EXPECT_EQ(Event->Context, nullptr);
  ASSERT_TRUE(Event->Group.has_value());
  EXPECT_EQ(*Event->Group, EFI_EVENT_GROUP_READY_TO_BOOT);
  ExpectPoolClean();
}

TEST_F(StartupTest, ContextProbeCountsOnlyBufferTooSmallAsPresent) {
  LeaveCrashContext();
  // Fails the second GetVariable call. The variable does exist, so a probe that took every error
  // but "not found" as presence would report 1 here.
  Firmware.FailCall("GetVariable", 2, EFI_DEVICE_ERROR);  // the probe follows the Setup read
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->CrashContextPresent, 0u);
  EXPECT_EQ(Firmware.CreatedEventCount(), 0u);
}

TEST_F(StartupTest, FirmwareOlderThanUefi2ReportsTheContextButArmsNothing) {
  // The high 16 bits hold the major revision and the low 16 the minor one, so 0x1000A is 1.10.
  // CreateEventEx joined the boot services table with UEFI 2.0, so an older table has no such slot
  // to call.
  Firmware.SetRevision(0x1000A);
  LeaveCrashContext();
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->CrashContextPresent, 1u);
  EXPECT_EQ(Firmware.CreatedEventCount(), 0u);
  EXPECT_EQ(Firmware.CountCalls("CreateEventEx"), 0u);
}

// Without the event no dump will run in this boot, yet the record must still say that a context
// was found.
TEST_F(StartupTest, FailedArmingStillReportsTheContext) {
  LeaveCrashContext();
  Firmware.FailCall("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->CrashContextPresent, 1u);
  EXPECT_TRUE(Firmware.LiveEvents().empty());
}

// One content of the Setup variable and the DumpCapable value it must lead to; nullopt means the
// variable does not exist.
struct SetupCase {
  const char *Name;
  std::optional<std::vector<uint8_t>> Setup;
  UINT32 DumpCapable;
};

// Googletest finds this overload by argument lookup and prints the short name instead of the whole
// byte vector.
void PrintTo(const SetupCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SetupOptionTest : public StartupTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupOptionTest, DumpCapableComesOnlyFromAByteTheReadFilled) {
  if (GetParam().Setup) {
    Firmware.PutVariable(SetupVariableName, SetupVariableGuid, *GetParam().Setup);
  }
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->DumpCapable, GetParam().DumpCapable);
  ExpectPoolClean();
}

// Just the value 1 means capable; 3 shows that testing the lowest bit would be wrong. The
// 5069-byte variable does hold a 1 at the offset, but it exceeds the read buffer, so the read
// fills nothing and the result is 0.
INSTANTIATE_TEST_SUITE_P(
    Setup, SetupOptionTest,
    ::testing::Values(SetupCase{"One", SetupWithByte(1), 1},
                      SetupCase{"Three", SetupWithByte(3), 0},
                      SetupCase{"AllOnes", SetupWithByte(0xFF), 0},
                      SetupCase{"Zero", SetupWithByte(0), 0},
                      SetupCase{"ShortestThatHoldsTheByte", SetupWithByte(1, 2257), 1},
                      SetupCase{"EndsBeforeTheByte", SetupWithByte(1, 2256), 0},
                      SetupCase{"LargerThanTheBuffer", SetupWithByte(1, 5069), 0},
                      SetupCase{"Missing", std::nullopt, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(StartupTest, RecordPageIsOneNvsPageBelow4GibWithOnlyTheFieldsWritten) {
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.PageAllocations().size(), 1u);
  const auto &Page = Firmware.PageAllocations()[0];
  EXPECT_EQ(Page.Type, AllocateMaxAddress);
  EXPECT_EQ(Page.MemoryType, EfiACPIMemoryNVS);
  EXPECT_EQ(Page.Pages, 1u);
  EXPECT_EQ(Page.Limit, 0x100000000u);
  EXPECT_FALSE(Page.Freed);
  // The firmware table must point at the allocated page itself, not at a copy elsewhere.
  ASSERT_EQ(reinterpret_cast<UINT64>(Record()), Page.Address);

  const auto *Bytes = reinterpret_cast<const uint8_t *>(Page.Address);
  // Bytes 12 to 15 belong to no field, so they must keep the fill; clearing or copying the whole
  // structure would change them.
  for (size_t Offset = 12; Offset < 16; ++Offset) {
    EXPECT_EQ(Bytes[Offset], PageFill) << "gap byte " << Offset << " written";
  }
  // ASSERT stops at the first changed byte, where EXPECT could print thousands of failures for one
  // page.
  for (size_t Offset = OfflineDumpConfigTableFieldsEnd; Offset < EFI_PAGE_SIZE; ++Offset) {
    ASSERT_EQ(Bytes[Offset], PageFill) << "byte " << Offset << " written";
  }
}

// An error status makes the firmware unload the driver, and an event left open would then call
// into freed memory. One event created and none alive shows that arming came before the allocation
// and was undone.
TEST_F(StartupTest, FailedPageAllocationPublishesNothingAndDisarms) {
  LeaveCrashContext();
  Firmware.FailCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OfflineDumpInitialize(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Firmware.CountCalls("InstallConfigurationTable"), 0u);
  EXPECT_EQ(Record(), nullptr);
  EXPECT_EQ(Firmware.CreatedEventCount(), 1u);
  EXPECT_TRUE(Firmware.LiveEvents().empty()) << "handler would outlive the driver image";
  ExpectPoolClean();
}

// Unlike a failed page allocation, this ends in success, so the driver stays loaded; the page must
// be freed because no table entry refers to it.
TEST_F(StartupTest, FailedInstallationFreesThePageAndStillSucceeds) {
  Firmware.FailCall("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.PageAllocations().size(), 1u);
  EXPECT_TRUE(Firmware.PageAllocations()[0].Freed);
  EXPECT_EQ(Record(), nullptr);
  ExpectPoolClean();
}

// The variable holds a 1, so the 0 in the record can come only from the failed buffer. Start-up
// carries on regardless.
TEST_F(StartupTest, SetupBufferAllocationFailureGivesNotCapable) {
  Firmware.PutVariable(SetupVariableName, SetupVariableGuid, SetupWithByte(1));
  Firmware.FailCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Record()->DumpCapable, 0u);
  ExpectPoolClean();
}

// Does without the fixture, since the entry point itself must set the three globals. The forced
// allocation failure gives a status other than success, which shows that the start-up result is
// passed through.
TEST(ImageEntryTest, KeepsTheFirmwareTablesAndReturnsTheStartupStatus) {
  FakeFirmware Firmware;
  Firmware.FailCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OfflineDumpEntry(nullptr, Firmware.SystemTable()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SystemTable, Firmware.SystemTable());
  EXPECT_EQ(BootServices, Firmware.BootServices());
  EXPECT_EQ(RuntimeServices, Firmware.RuntimeServices());
  // The fake dies at the end of this test, so the globals are cleared lest later code follow
  // pointers into it.
  SystemTable = nullptr;
  BootServices = nullptr;
  RuntimeServices = nullptr;
}

}  // namespace
