// The firmware side as the running system sees it: the driver's sign of this
// boot's run, its Driver#### entry, the file on the ESP and its signature,
// Secure Boot; and what status, arm and check make of them.
#include "tools/rawdump/machine/firmware_side.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/rawdump/gpt_image_builder.h"
#include "tests/rawdump/machine/fake_efi_variables.h"
#include "tests/rawdump/machine/firmware_side_fixture.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/pe_signature.h"

namespace {

constexpr char DriverPath[] = "\\EFI\\offline_dump\\offline_dump.efi";
constexpr EFI_GUID DumpType = {
    0x66C9B323, 0xF7FC, 0x48B6, {0xBF, 0x96, 0x6F, 0x32, 0xE3, 0x35, 0xA4, 0x28}};

TEST(PeSignatureTest, FindsTheAuthenticodeCertificateOrSaysWhatIsThere) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Bytes;
    PeSignature::Kind Verdict;
    std::string Detail;
  };
  auto CutShort = PeImage({});
  CutShort.resize(0x90);
  auto Pe32 = PeImage({});
  Pe32[0x80 + 24] = 0x0B;
  Pe32[0x80 + 25] = 0x01;
  auto PastTheEnd = PeImage(WinCertificate(0x0200, 0x0002));
  PastTheEnd.resize(PastTheEnd.size() - 1);
  auto LongerThanItsTable = PeImage(WinCertificate(0x0200, 0x0002));
  LongerThanItsTable[0x200] = 0xFF;
  const std::vector<Case> Cases = {
      {.Name = "Signed",
       .Bytes = PeImage(WinCertificate(0x0200, 0x0002)),
       .Verdict = PeSignature::Kind::Signed,
       .Detail = "an Authenticode signature of 32 bytes"},
      {.Name = "NoTable",
       .Bytes = PeImage({}),
       .Verdict = PeSignature::Kind::Unsigned,
       .Detail = "no certificate table"},
      {.Name = "X509Certificate",
       .Bytes = PeImage(WinCertificate(0x0200, 0x0001)),
       .Verdict = PeSignature::Kind::Unsigned,
       .Detail = "a certificate of revision 0x0200, type 0x0001: no Authenticode signature"},
      {.Name = "TablePastTheEnd",
       .Bytes = PastTheEnd,
       .Verdict = PeSignature::Kind::NotAnImage,
       .Detail = "a certificate table of 32 bytes at 0x200 past its end or broken"},
      {.Name = "CertificateLongerThanItsTable",
       .Bytes = LongerThanItsTable,
       .Verdict = PeSignature::Kind::NotAnImage,
       .Detail = "a certificate table of 32 bytes at 0x200 past its end or broken"},
      {.Name = "Pe32",
       .Bytes = Pe32,
       .Verdict = PeSignature::Kind::NotAnImage,
       .Detail = "not PE32+"},
      {.Name = "CutShort",
       .Bytes = CutShort,
       .Verdict = PeSignature::Kind::NotAnImage,
       .Detail = "no PE header"},
      {.Name = "NotMz",
       .Bytes = std::vector<uint8_t>(64, 'x'),
       .Verdict = PeSignature::Kind::NotAnImage,
       .Detail = "no MZ header"},
  };
  TempDir Folder;
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    WriteFile(Folder / "image.efi", Case.Bytes);
    const PeSignature Signature = ReadPeSignature(Folder / "image.efi");
    EXPECT_EQ(Signature.Verdict, Case.Verdict);
    EXPECT_EQ(Signature.Detail, Case.Detail);
  }
  EXPECT_EQ(ReadPeSignature(Folder / "missing.efi").Verdict, PeSignature::Kind::Unreadable);
}

// A machine whose driver is installed as Driver0001 in DriverOrder, its
// file on the ESP folder, unsigned, Secure Boot off; each case changes that.
struct SideFixture {
  MemoryFirmwareVariables Variables;
  TempDir Esp;
  std::vector<EspMount> Mounts;

  SideFixture() {
    Variables.Put(GlobalVariableGuid, "Driver0001", DriverOptionBytes(DriverPath));
    Variables.Put(GlobalVariableGuid, "DriverOrder", {0x01, 0x00});
    Variables.Put(GlobalVariableGuid, "SecureBoot", {0}, 6);
    Variables.Put(GlobalVariableGuid, "SetupMode", {0}, 6);
    std::filesystem::create_directories(Esp / "EFI/offline_dump");
    WriteFile(Esp / "EFI/offline_dump/offline_dump.efi", PeImage({}));
    Mounts = {{"/dev/vda1", 1, Esp / ""}};
    Mounts[0].MountPoint.pop_back();  // no trailing slash, as /proc/self/mounts lists it
  }
  void Ran() { Variables.Put(RecordGuid, "OfflineDumpConfigTable", RecordBytes(0, 1, 2), 6); }
  void SecureBootOn() { Variables.Put(GlobalVariableGuid, "SecureBoot", {1}, 6); }
  void Sign() {
    WriteFile(Esp / "EFI/offline_dump/offline_dump.efi", PeImage(WinCertificate(0x0200, 0x0002)));
  }
  FirmwareSide Read() const { return ReadFirmwareSide(Variables, Mounts); }
};

TEST(FirmwareSideTest, SaysWhyTheDriverDidNotRunAndWhatToDo) {
  struct Case {
    const char *Name;
    std::function<void(SideFixture &)> Change;
    std::string Reason;  // empty: it ran
  };
  const std::vector<Case> Cases = {
      {.Name = "Ran", .Change = [](SideFixture &F) { F.Ran(); }, .Reason = ""},
      {.Name = "RanUnderSecureBootSigned",
       .Change =
           [](SideFixture &F) {
             F.Ran();
             F.SecureBootOn();
             F.Sign();
           },
       .Reason = ""},
      {.Name = "NonVolatileSign",
       .Change =
           [](SideFixture &F) {
             F.Variables.Put(RecordGuid, "OfflineDumpConfigTable", RecordBytes(0, 1), 7);
           },
       .Reason = "OfflineDumpConfigTable is non-volatile, so the driver did not leave it; "
                 "Driver0001 names '"},
      {.Name = "SignOfOtherSize",
       .Change =
           [](SideFixture &F) {
             F.Variables.Put(RecordGuid, "OfflineDumpConfigTable", std::vector<uint8_t>(8), 6);
           },
       .Reason = "OfflineDumpConfigTable holds 8 bytes, not the record's 28; Driver0001 names"},
      {.Name = "NotInstalled",
       .Change = [](SideFixture &F) { F.Variables.Values.clear(); },
       .Reason = "no Driver#### entry loads offline_dump.efi: install it with "
                 "offline-dump-install-driver and reboot"},
      {.Name = "OtherDriverOnly",
       .Change =
           [](SideFixture &F) {
             F.Variables.Put(GlobalVariableGuid, "Driver0001",
                             DriverOptionBytes("\\EFI\\x\\my_offline_dump.efi"));
           },
       .Reason = "no Driver#### entry loads offline_dump.efi"},
      {.Name = "NotInDriverOrder",
       .Change =
           [](SideFixture &F) {
             F.Variables.Put(GlobalVariableGuid, "DriverOrder", {0x02, 0x00});
           },
       .Reason = "Driver0001 loads offline_dump.efi but DriverOrder does not name it: run "
                 "offline-dump-install-driver and reboot"},
      {.Name = "Inactive",
       .Change =
           [](SideFixture &F) {
             F.Variables.Put(GlobalVariableGuid, "Driver0001",
                             DriverOptionBytes(DriverPath, false));
           },
       .Reason = "Driver0001 is not active (efibootmgr --driver -b 0001 -a)"},
      {.Name = "NotOnTheEsp",
       .Change =
           [](SideFixture &F) {
             std::filesystem::remove(F.Esp / "EFI/offline_dump/offline_dump.efi");
           },
       .Reason = "'\\EFI\\offline_dump\\offline_dump.efi', which Driver0001 loads, is not on the "
                 "ESP mounted at '"},
      {.Name = "OtherPartitionMounted",
       .Change = [](SideFixture &F) { F.Mounts[0].PartitionNumber = 2; },
       .Reason = "(no mounted ESP shows it)"},
      {.Name = "UnsignedUnderSecureBoot",
       .Change = [](SideFixture &F) { F.SecureBootOn(); },
       .Reason = "carries no Authenticode signature (no certificate table): the firmware refuses "
                 "to load it; sign it with a key in db"},
      {.Name = "SignedUnderSecureBoot",
       .Change =
           [](SideFixture &F) {
             F.SecureBootOn();
             F.Sign();
           },
       .Reason = "if it was installed during this boot, reboot; else Secure Boot refused it"},
      {.Name = "SecureBootOff",
       .Change = [](SideFixture &) {},
       .Reason = "but the firmware did not run it at this boot: if it was installed during this "
                 "boot, reboot"},
  };
  for (const Case &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SideFixture Fixture;
    Case.Change(Fixture);
    const FirmwareSide Side = Fixture.Read();
    const auto Reason = DriverNotRunReason(Side);
    EXPECT_EQ(Side.Ran, Case.Reason.empty());
    if (Case.Reason.empty()) {
      EXPECT_FALSE(Reason.has_value()) << *Reason;
      continue;
    }
    ASSERT_TRUE(Reason.has_value());
    EXPECT_NE(Reason->find(Case.Reason), std::string::npos) << *Reason;
    EXPECT_EQ(Reason->find('\n'), std::string::npos) << "one line";
  }
}

TEST(FirmwareSideTest, OfSeveralEntriesTheOneTheFirmwareLoadsCounts) {
  SideFixture Fixture;
  Fixture.Variables.Put(GlobalVariableGuid, "Driver0000", DriverOptionBytes(DriverPath, false));
  Fixture.Variables.Put(GlobalVariableGuid, "Driver000A", DriverOptionBytes(DriverPath));
  Fixture.Variables.Put(GlobalVariableGuid, "DriverOrder", {0x00, 0x00, 0x0A, 0x00});
  const FirmwareSide Side = Fixture.Read();
  ASSERT_TRUE(Side.Entry.has_value());
  EXPECT_EQ(Side.Entry->Number, 0x0A);
}

struct CommandFixture : SideFixture {
  MemoryVariables Crash;
  Machine This{Crash, "", {}, 2};
  CommandFixture() {
    This.Firmware = [this] { return Read(); };
  }
  ToolResult Run(const MachineCommand &Command) {
    std::ostringstream Out, Err;
    Output Streams{Out, Err, false, {}};
    const RunResult Result = RunMachineCommand(Command, This, Streams);
    return {Result.ExitCode, Out.str(), Err.str()};
  }
};

ArmOptions ArmSettings(bool Force) {
  ArmOptions Arm;
  Arm.OsData = 0;
  Arm.Force = Force;
  return Arm;
}

TEST(ArmFirmwareSideTest, RefusesWhenTheDriverDidNotRunUnlessForced) {
  CommandFixture Fixture;
  Fixture.SecureBootOn();
  ToolResult Result = Fixture.Run(ArmSettings(false));
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(Result.Out, "");
  EXPECT_TRUE(Fixture.Crash.Values.empty()) << "nothing may be written";
  EXPECT_EQ(
      Result.Err.rfind("rawdump: the driver did not run at this boot: Secure Boot is on and '", 0),
      0u)
      << Result.Err;
  EXPECT_NE(Result.Err.find("; nothing armed (--force arms all the same)\n"), std::string::npos);
  EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1);

  Result = Fixture.Run(ArmSettings(true));
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err.rfind("rawdump: warning: the driver did not run at this boot: ", 0), 0u);
  EXPECT_TRUE(Fixture.Crash.Values.contains("OfflineCpuContext"));

  CommandFixture Running;
  Running.Ran();
  Result = Running.Run(ArmSettings(false));
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(Result.Err, "");
  EXPECT_TRUE(Running.Crash.Values.contains("OfflineCpuContext"));
}

TEST(StatusFirmwareSideTest, SaysWhetherTheDriverRanAndWhatItsRecordSays) {
  CommandFixture Fixture;
  Fixture.Ran();
  Fixture.SecureBootOn();
  Fixture.Sign();
  StatusOptions Status;
  ToolResult Result = Fixture.Run(Status);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Out.find("\nDriver                          ran at this boot: record version 1, "
                            "CrashContextPresent 0, DumpCapable 1, DumpAttempts 2\n"
                            "Driver0001                      active, in DriverOrder: "
                            "'\\EFI\\offline_dump\\offline_dump.efi' on partition 1 " +
                            std::string(EspGuidText) + "\n"),
            std::string::npos)
      << Result.Out;
  EXPECT_NE(Result.Out.find("offline_dump.efi': an Authenticode signature of 32 bytes\n"
                            "SecureBoot                      on (SetupMode off)\n"),
            std::string::npos)
      << Result.Out;

  Status.Json = true;
  Result = Fixture.Run(Status);
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Driver"]["RanThisBoot"], true);
  EXPECT_EQ(
      Json["Driver"]["Record"],
      nlohmann::json::parse(
          R"({"Version": 1, "CrashContextPresent": 0, "DumpCapable": 1, "DumpAttempts": 2})"));
  EXPECT_EQ(Json["Driver"]["NotRunReason"], nullptr);
  EXPECT_EQ(Json["Driver"]["Entry"]["Name"], "Driver0001");
  EXPECT_EQ(Json["Driver"]["File"]["Signed"], true);
  EXPECT_EQ(Json["SecureBoot"], nlohmann::json::parse(R"({"Enabled": true, "SetupMode": false})"));
}

TEST(StatusFirmwareSideTest, RequireDriverFailsAfterTheStatusWhenItDidNotRun) {
  CommandFixture Fixture;
  StatusOptions Status;
  Status.RequireDriver = true;
  ToolResult Result = Fixture.Run(Status);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Out.find(
                "\nDriver                          did not run at this boot: Driver0001 names"),
            std::string::npos)
      << Result.Out;
  EXPECT_EQ(Result.Err.rfind("rawdump: the driver did not run at this boot: Driver0001 names", 0),
            0u)
      << Result.Err;
  Status.Json = true;
  Result = Fixture.Run(Status);
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_EQ(nlohmann::json::parse(Result.Out)["Driver"]["RanThisBoot"], false);

  Fixture.Ran();
  Result = Fixture.Run(Status);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
}

TEST(CheckFirmwareSideTest, WarnsOfAnUnsignedDriverUnderSecureBoot) {
  CommandFixture Fixture;
  Fixture.SecureBootOn();
  TempDir Folder;
  const auto Entry = std::filesystem::path(Folder / "memmap") / "0";
  std::filesystem::create_directories(Entry);
  WriteFile(Entry / "start", {'0', 'x', '0', '\n'});
  WriteFile(Entry / "end", {'0', 'x', 'f', 'f', 'f', 'f', 'f', '\n'});
  const std::string Ram = "System RAM\n";
  WriteFile(Entry / "type", std::vector<uint8_t>(Ram.begin(), Ram.end()));
  Fixture.This.MemoryMapFolder = Folder / "memmap";
  constexpr uint64_t Blocks = (256ull << 20) / 512;
  WriteFile(
      Folder / "disk.img",
      GptImageBuilder(512, Blocks + 2048).Partition(DumpType, 1024, 1024 + Blocks - 1).Build());
  CheckOptions Check;
  Check.Disk = Folder / "disk.img";
  ToolResult Result = Fixture.Run(Check);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_NE(Result.Out.find(": fits, "), std::string::npos) << Result.Out;
  EXPECT_NE(Result.Out.find("\nDriver: did not run at this boot: Secure Boot is on and '"),
            std::string::npos)
      << Result.Out;
  EXPECT_NE(Result.Out.find("\nSecureBoot: on (SetupMode off)\n"), std::string::npos);
  EXPECT_EQ(Result.Err.rfind("rawdump: warning: Secure Boot is on and '", 0), 0u) << Result.Err;

  Fixture.Sign();
  Result = Fixture.Run(Check);
  EXPECT_EQ(Result.Err, "") << "a signed driver is not warned of";
  Check.Json = true;
  Result = Fixture.Run(Check);
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Driver"]["RanThisBoot"], false);
  EXPECT_EQ(Json["SecureBoot"]["Enabled"], true);
}

}  // namespace
