// Start-up's volatile copy of the record, the sign of this boot's run that a
// running operating system reads through its variables.
#include <gtest/gtest.h>

#include <cstring>

#include "startup/offline_dump_config_table.h"
#include "tests/fake_firmware/firmware_test.h"
#include "tests/support/external_guids.h"

namespace {

constexpr std::u16string_view VariableName = u"OfflineDumpConfigTable";
constexpr UINT32 BootServiceAndRuntimeAccess = 6;  // volatile

std::vector<uint8_t> SetupWithByte2256(uint8_t Value) {
  std::vector<uint8_t> Setup(5068);
  Setup[2256] = Value;
  return Setup;
}

uint32_t U32At(const std::vector<uint8_t> &Bytes, size_t Offset) {
  uint32_t Value = 0;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
  return Value;
}

struct RunCase {
  const char *Name;
  bool Context;
  uint8_t SetupByte;
  uint32_t CrashContextPresent;
  uint32_t DumpCapable;
};

void PrintTo(const RunCase &Case, std::ostream *Out) { *Out << Case.Name; }

class DriverRunVariableTest : public FirmwareTest, public ::testing::WithParamInterface<RunCase> {
 protected:
  // Gap bytes that a copy of the page would carry.
  DriverRunVariableTest() { Firmware.SetPageFill(0x5C); }
};

TEST_P(DriverRunVariableTest, HoldsTheRecordsFieldsVolatileUnderTheRecordsGuid) {
  Firmware.PutVariable(u"Setup", PlatformSetupGuid, SetupWithByte2256(GetParam().SetupByte));
  if (GetParam().Context) {
    Firmware.PutVariable(u"OfflineCpuContext", OsVendorGuid, std::vector<uint8_t>(8 + 1232));
  }
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  const auto Variable = Firmware.FindVariable(VariableName, ConfigRecordGuid);
  ASSERT_TRUE(Variable.has_value());
  EXPECT_EQ(Variable->Attributes, BootServiceAndRuntimeAccess);
  ASSERT_EQ(Variable->Data.size(), 28u);
  EXPECT_EQ(U32At(Variable->Data, 0), 1u);
  EXPECT_EQ(U32At(Variable->Data, 4), GetParam().CrashContextPresent);
  EXPECT_EQ(U32At(Variable->Data, 8), GetParam().DumpCapable);
  EXPECT_EQ(std::vector<uint8_t>(Variable->Data.begin() + 12, Variable->Data.end()),
            std::vector<uint8_t>(16, 0))
      << "the gap, Reserved1 and DumpAttempts (no earlier attempt) are zero";
  const auto *Table = static_cast<const OfflineDumpConfigTable *>(
      Firmware.FindConfigurationTable(ConfigRecordGuid));
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->CrashContextPresent, GetParam().CrashContextPresent);
  EXPECT_EQ(Table->DumpCapable, GetParam().DumpCapable);
  // A reset keeps only the non-volatile store: the next boot starts without it.
  EXPECT_EQ(Firmware.NonVolatileVariables().count(
                {std::u16string(VariableName), ToString(ConfigRecordGuid)}),
            0u);
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(Records, DriverRunVariableTest,
                         ::testing::Values(RunCase{.Name = "NothingWaitingCapable",
                                                   .Context = false,
                                                   .SetupByte = 1,
                                                   .CrashContextPresent = 0,
                                                   .DumpCapable = 1},
                                           RunCase{.Name = "ContextWaitingNotCapable",
                                                   .Context = true,
                                                   .SetupByte = 3,
                                                   .CrashContextPresent = 1,
                                                   .DumpCapable = 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

class DriverRunWriteTest : public FirmwareTest {};

TEST_F(DriverRunWriteTest, AFailedVariableWriteLeavesTheRecordPublished) {
  Firmware.FailCall("SetVariable", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(OfflineDumpInitialize(), EFI_SUCCESS);
  EXPECT_FALSE(Firmware.FindVariable(VariableName, ConfigRecordGuid).has_value());
  EXPECT_NE(Firmware.FindConfigurationTable(ConfigRecordGuid), nullptr);
}

TEST_F(DriverRunWriteTest, NoRecordPageNoVariable) {
  Firmware.FailCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OfflineDumpInitialize(), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Firmware.FindVariable(VariableName, ConfigRecordGuid).has_value());
}

}  // namespace
