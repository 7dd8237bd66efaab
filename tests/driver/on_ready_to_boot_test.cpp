// The ready-to-boot handler: permission, search, message, dump, then always
// the context's deletion and the reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crashdump/dump_partition_search.h"
#include "crashdump/ready_to_boot_dump.h"
#include "format/raw_dump_format.h"
#include "tests/fake_firmware/firmware_test.h"
#include "tests/fake_firmware/gpt_builder.h"
#include "tests/fake_firmware/gpt_disk.h"
#include "tests/support/external_guids.h"

namespace {

// Runs OnReadyToBoot on fake firmware and judges it by the fake's logs of calls, variable writes,
// port writes and console text, and by the first bytes of the dump partition. The fixture's
// constructor supplies memory ranges and a context variable. A test then adds a disk, sets the
// capability byte or injects a failure, and calls the handler. Most tests end in
// ExpectDeletedThenReset, which looks at the tail of the logs, so it fits any path the handler
// took before.
constexpr EFI_GUID DumpPartitionGuid = {0xD0D0D0D0, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr char16_t Message[] = u"Performing Crash Dump...\r\n";

// The record count fills the first four bytes, in host byte order. The filler's factor 7 is odd,
// so its byte values repeat only after 256 bytes, and a record copied from a wrong offset would
// usually differ.
std::vector<uint8_t> Context(uint32_t Records) {
  std::vector<uint8_t> Bytes(RawDumpContextRecordsOffset + Records * RawDumpContextRecordSize);
  std::memcpy(Bytes.data(), &Records, sizeof(Records));
  for (size_t Index = RawDumpContextRecordsOffset; Index < Bytes.size(); ++Index) {
    Bytes[Index] = static_cast<uint8_t>(Index * 7);
  }
  return Bytes;
}

class ReadyToBootTest : public FirmwareTest {
 protected:
  // The four and two pages become two memory sections, and the context's two records a third. The
  // section count and dump size checked further down depend on these numbers.
  ReadyToBootTest() {
    Firmware.AddHostRange(EfiConventionalMemory, 4);
    Firmware.AddHostRange(EfiBootServicesData, 2);
    Firmware.PutVariable(u"OfflineCpuContext", OsVendorGuid, Context(2));
  }

  void SetCapability(std::vector<uint8_t> Bytes) {
    Firmware.PutVariable(u"OfflineMemoryDumpUseCapability", OsVendorGuid, std::move(Bytes));
  }

  // A disk whose GPT holds one dump partition of 4 MiB.
  void AddDumpDisk() {
    // Both block numbers are inclusive: 10239 - 2048 + 1 = 8192 blocks of 512 bytes give the 4
    // MiB.
    Disk = std::make_unique<GptDisk>(
        GptBuilder(512, 16384).Add(DumpTypeGuid, DumpPartitionGuid, 2048, 10239).Build());
    Disk->Install(Firmware, DevicePathBuilder().Pci(3, 0));
  }

  // Finds the partition by its unique GUID, not its position. With no match there is nothing to
  // return a reference to, so it records the failure and aborts.
  FakeDisk &DumpPartition() {
    for (const auto &Partition : Disk->Partitions()) {
      if (Partition.Entry.Unique == DumpPartitionGuid) {
        return *Partition.Disk;
      }
    }
    ADD_FAILURE() << "no dump partition handle";
    std::abort();
  }

  // Compares the signature alone. True says nothing about the header's other fields or the data
  // behind it.
  bool HeaderIsValid() {
    auto Header = DumpPartition().Read(0, sizeof(RawDumpSignature));
    return std::memcmp(Header.data(), RawDumpSignature, sizeof(RawDumpSignature)) == 0;
  }

  // Whatever came before: the context was deleted as the caller meant, then the reset, last.
  void ExpectDeletedThenReset() {
    const auto &Writes = Firmware.VariableWrites();
    auto Last = std::find_if(Writes.rbegin(), Writes.rend(),
                             [](const auto &Write) { return Write.Name == u"OfflineCpuContext"; });
    ASSERT_NE(Last, Writes.rend()) << "the context was not deleted";
    const auto &Deletion = *Last;
    EXPECT_EQ(Deletion.Guid, OsVendorGuid);
    // Its own attributes, or 0 where those could not be read (no pool) or were refused.
    EXPECT_TRUE(Deletion.Attributes == 7u || Deletion.Attributes == 0u) << Deletion.Attributes;
    EXPECT_EQ(Deletion.DataSize, 0u);
    ASSERT_EQ(Firmware.PortWrites().size(), 1u);
    EXPECT_EQ(Firmware.PortWrites()[0].Port, 0xCF9);
    EXPECT_EQ(Firmware.PortWrites()[0].Value, 0x06);
    const auto &Calls = Firmware.Calls();
    ASSERT_GE(Calls.size(), 2u);
    EXPECT_EQ(Calls[Calls.size() - 1].Service, "PortWrite");
    EXPECT_LT(Firmware.FindCall("SetVariable", "OfflineCpuContext"), Calls.size() - 1);
    // The attempts go with the context, and stay when it stays.
    EXPECT_EQ(Firmware.FindVariable(u"OfflineDumpAttempts", OsVendorGuid).has_value(),
              Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid).has_value());
    ExpectPoolClean();
  }

  // Null until AddDumpDisk runs, so DumpPartition and HeaderIsValid need that call first.
  std::unique_ptr<GptDisk> Disk;
};

struct CapabilityCase {
  const char *Name;
  // Without a value the variable is never set, which is a different case from a variable holding
  // zero.
  std::optional<std::vector<uint8_t>> Capability;
  bool Searched;
  bool Dumped;
};

void PrintTo(const CapabilityCase &Case, std::ostream *Out) { *Out << Case.Name; }

class CapabilityTest : public ReadyToBootTest,
                       public ::testing::WithParamInterface<CapabilityCase> {};

// Size and bit must both fit. 0xFE has one byte but a clear bit zero. The pair 0x01, 0x01 has the
// bit set but is two bytes long. Both are turned down before the partition search starts.
TEST_P(CapabilityTest, OnlyBitZeroOfAOneByteVariablePermitsTheDump) {
  AddDumpDisk();
  if (GetParam().Capability) {
    SetCapability(*GetParam().Capability);
  }
  OnReadyToBoot(nullptr, nullptr);

  EXPECT_EQ(Firmware.CountCalls("LocateHandleBuffer") != 0, GetParam().Searched);
  EXPECT_EQ(HeaderIsValid(), GetParam().Dumped);
  EXPECT_EQ(Firmware.ConsoleText(), GetParam().Dumped ? Message : u"");
  EXPECT_EQ(Firmware.CountCalls("WriteDisk") != 0, GetParam().Dumped);
  EXPECT_FALSE(Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
  ExpectDeletedThenReset();
}

INSTANTIATE_TEST_SUITE_P(Capability, CapabilityTest,
                         ::testing::Values(CapabilityCase{.Name = "One",
                                                          .Capability = std::vector<uint8_t>{0x01},
                                                          .Searched = true,
                                                          .Dumped = true},
                                           CapabilityCase{.Name = "AllBits",
                                                          .Capability = std::vector<uint8_t>{0xFF},
                                                          .Searched = true,
                                                          .Dumped = true},
                                           CapabilityCase{.Name = "Zero",
                                                          .Capability = std::vector<uint8_t>{0x00},
                                                          .Searched = false,
                                                          .Dumped = false},
                                           CapabilityCase{.Name = "AllButBitZero",
                                                          .Capability = std::vector<uint8_t>{0xFE},
                                                          .Searched = false,
                                                          .Dumped = false},
                                           CapabilityCase{
                                               .Name = "TwoBytes",
                                               .Capability = std::vector<uint8_t>{0x01, 0x01},
                                               .Searched = false,
                                               .Dumped = false},
                                           CapabilityCase{.Name = "Missing",
                                                          .Capability = std::nullopt,
                                                          .Searched = false,
                                                          .Dumped = false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ReadyToBootTest, MessageComesBeforeTheFirstDumpWriteAndTheImageIsComplete) {
  AddDumpDisk();
  SetCapability({0x01});
  OnReadyToBoot(nullptr, nullptr);
  const size_t Shown = Firmware.FindCall("OutputString");
  const size_t FirstWrite = Firmware.FindCall("WriteDisk");
  ASSERT_NE(Shown, FakeFirmware::npos);
  ASSERT_NE(FirstWrite, FakeFirmware::npos);
  EXPECT_LT(Shown, FirstWrite);
  EXPECT_EQ(Firmware.CountCalls("OutputString"), 1u);
  EXPECT_EQ(Firmware.ConsoleText(), Message);
  EXPECT_EQ(Firmware.StdErrText(), u"") << "the line belongs on ConOut";
  const auto &Reads = Firmware.VariableReads();
  auto Capability = std::find_if(Reads.begin(), Reads.end(), [](const auto &Read) {
    return Read.Name == u"OfflineMemoryDumpUseCapability";
  });
  ASSERT_NE(Capability, Reads.end());
  EXPECT_EQ(Capability->Guid, OsVendorGuid);
  EXPECT_EQ(Capability->DataSize, 1u);

  RawDumpHeader Header;
  auto Bytes = DumpPartition().Read(0, sizeof(Header));
  std::memcpy(&Header, Bytes.data(), sizeof(Header));
  EXPECT_EQ(+Header.SectionCount, 3u);  // two ranges and the context
  EXPECT_EQ(+Header.DumpSize,
            RawDumpFirstDataOffset(3) + UINT64{6} * 4096 + UINT64{2} * RawDumpContextRecordSize);
  ExpectDeletedThenReset();
}

TEST_F(ReadyToBootTest, ACapabilityReadThatWarnsStillPermits) {
  AddDumpDisk();
  SetCapability({0x01});
  Firmware.FailVariableReads(u"OfflineMemoryDumpUseCapability", 1, StaleDataWarning);
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_TRUE(HeaderIsValid());
  ExpectDeletedThenReset();
}

// The byte has arrived before the read failed (the fake copies it first), so
// only the status tells the dump is not permitted.
TEST_F(ReadyToBootTest, ACapabilityReadThatFailsAfterItsByteArrivedPermitsNothing) {
  AddDumpDisk();
  SetCapability({0x01});
  Firmware.FailVariableReads(u"OfflineMemoryDumpUseCapability", 1, EFI_DEVICE_ERROR);
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_EQ(Firmware.CountCalls("LocateHandleBuffer"), 0u);
  EXPECT_EQ(Firmware.CountCalls("WriteDisk"), 0u);
  EXPECT_EQ(Firmware.ConsoleText(), u"");
  ExpectDeletedThenReset();
}

TEST_F(ReadyToBootTest, APlatformWithoutAConsoleStillGetsItsDump) {
  AddDumpDisk();
  SetCapability({0x01});
  Firmware.SystemTable()->ConOut = nullptr;
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_TRUE(HeaderIsValid());
  ExpectDeletedThenReset();
}

TEST_F(ReadyToBootTest, WithoutADumpPartitionNothingIsShownYetTheContextGoes) {
  // The unique GUID is the one the other tests use and only the type differs, so a search by
  // unique GUID would wrongly find it. Disk stays null, hence the check by write count.
  auto Other = std::make_unique<GptDisk>(
      GptBuilder()
          .Add({0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}},
               DumpPartitionGuid, 34, 2047)
          .Build());
  Other->Install(Firmware, DevicePathBuilder().Pci(3, 0));
  SetCapability({0x01});
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_EQ(Firmware.ConsoleText(), u"");
  EXPECT_EQ(Firmware.CountCalls("WriteDisk"), 0u);
  ExpectDeletedThenReset();
}

// Every pool allocation fails for the whole run, so the deletion and the reset must manage without
// pool memory.
TEST_F(ReadyToBootTest, SearchOutOfMemoryShowsNothingYetTheContextGoes) {
  AddDumpDisk();
  SetCapability({0x01});
  Firmware.FailEveryCall("AllocatePool", EFI_OUT_OF_RESOURCES);
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_EQ(Firmware.ConsoleText(), u"");
  EXPECT_EQ(Firmware.CountCalls("WriteDisk"), 0u);
  ExpectDeletedThenReset();
}

TEST_F(ReadyToBootTest, ADumpFailingPartWayLeavesNoValidHeader) {
  AddDumpDisk();
  SetCapability({0x01});
  // An older complete dump on the partition must not pass for this one.
  RawDumpHeader Older{};
  std::memcpy(Older.Signature, RawDumpSignature, sizeof(Older.Signature));
  std::vector<uint8_t> OlderBytes(sizeof(Older));
  std::memcpy(OlderBytes.data(), &Older, sizeof(Older));
  DumpPartition().Write(0, OlderBytes);

  // The count starts when the failure is set. The writes before this one zero the old header and
  // erase the old trailer, so the older signature is already gone.
  Firmware.FailCall("WriteDisk", 3, EFI_DEVICE_ERROR);  // the section records
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_EQ(Firmware.ConsoleText(), Message);
  EXPECT_FALSE(HeaderIsValid());
  ExpectDeletedThenReset();
}

TEST_F(ReadyToBootTest, FailedDeletionStillResets) {
  AddDumpDisk();
  SetCapability({0x01});
  // Both ways of deleting it fail.
  Firmware.FailVariableWrites(u"OfflineCpuContext", 2, EFI_DEVICE_ERROR);
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_TRUE(Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
  EXPECT_EQ(Firmware.VariableWrites().back().Status, EFI_DEVICE_ERROR);
  ExpectDeletedThenReset();
}

// A disk behind a controller that is not connected yet (fast boot): it has
// no Block I/O until ConnectController starts its drivers.
struct ConnectCase {
  const char *Name;
  bool DiskConnected;  // before ready-to-boot
  std::vector<uint8_t> Capability;
  bool Connected;  // ConnectController was called
  bool Dumped;
};

void PrintTo(const ConnectCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ConnectTest : public ReadyToBootTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, DisksNotYetConnectedAreConnectedOnceWhenNoPartitionIsFound) {
  const ConnectCase &Case = GetParam();
  Disk = std::make_unique<GptDisk>(
      GptBuilder(512, 16384).Add(DumpTypeGuid, DumpPartitionGuid, 2048, 10239).Build());
  EFI_HANDLE Controller = Firmware.CreateHandle();
  Firmware.InstallDevicePath(Controller, DevicePathBuilder().Pci(3, 0).End());
  if (Case.DiskConnected) {
    Disk->Install(Firmware, DevicePathBuilder().Pci(3, 0));
  } else {
    Firmware.OnConnect(Controller, [&] { Disk->Install(Firmware, DevicePathBuilder().Pci(3, 0)); });
  }
  SetCapability(Case.Capability);
  OnReadyToBoot(nullptr, nullptr);

  EXPECT_EQ(Firmware.CountCalls("ConnectController") != 0, Case.Connected);
  if (Case.Connected) {
    // Every handle, recursively, between two searches.
    EXPECT_NE(Firmware.FindCall("LocateHandleBuffer", "AllHandles"), FakeFirmware::npos);
    EXPECT_EQ(Firmware.CountCalls("ConnectController"), 1u);
    EXPECT_NE(Firmware.FindCall("ConnectController", "recursive"), FakeFirmware::npos);
    EXPECT_LT(Firmware.FindCall("LocateHandleBuffer"), Firmware.FindCall("ConnectController"));
  }
  EXPECT_EQ(Firmware.ConsoleText(), Case.Dumped ? Message : u"");
  if (Case.Dumped) {
    EXPECT_TRUE(HeaderIsValid());
  }
  ExpectDeletedThenReset();
}

INSTANTIATE_TEST_SUITE_P(Disks, ConnectTest,
                         ::testing::Values(ConnectCase{.Name = "ConnectedAlready",
                                                       .DiskConnected = true,
                                                       .Capability = {0x01},
                                                       .Connected = false,
                                                       .Dumped = true},
                                           ConnectCase{.Name = "NotYetConnected",
                                                       .DiskConnected = false,
                                                       .Capability = {0x01},
                                                       .Connected = true,
                                                       .Dumped = true},
                                           ConnectCase{.Name = "NotPermitted",
                                                       .DiskConnected = false,
                                                       .Capability = {0x00},
                                                       .Connected = false,
                                                       .Dumped = false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A dump partition found with Block I/O but no Disk I/O (OVMF after a fast
// boot's connect): its own controller is connected first, then every one,
// as when no partition is found.
enum class DiskIoFrom { ThePartition, TheDisk, Nothing };  // whose connect installs it

struct PartitionConnectCase {
  const char *Name;
  DiskIoFrom Source;
  bool ConnectedAll;  // every handle was connected, after the partition's own
  bool Dumped;
};

void PrintTo(const PartitionConnectCase &Case, std::ostream *Out) { *Out << Case.Name; }

class PartitionConnectTest : public ReadyToBootTest,
                             public ::testing::WithParamInterface<PartitionConnectCase> {};

TEST_P(PartitionConnectTest, APartitionWithoutDiskIoIsConnectedBeforeItsDump) {
  const PartitionConnectCase &Case = GetParam();
  AddDumpDisk();
  EFI_HANDLE ConnectedBy = nullptr;
  if (Case.Source == DiskIoFrom::ThePartition) {
    ConnectedBy = Disk->PartitionHandle(DumpPartitionGuid);
  } else if (Case.Source == DiskIoFrom::TheDisk) {
    ConnectedBy = Disk->DiskHandle();
  }
  Disk->WithholdDiskIo(Firmware, DumpPartitionGuid, ConnectedBy);
  SetCapability({0x01});
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_EQ(HeaderIsValid(), Case.Dumped);
  EXPECT_EQ(Firmware.CountCalls("WriteDisk") != 0, Case.Dumped);

  // The partition's own connect first, recursive, once the search found it.
  const size_t FirstConnect = Firmware.FindCall("ConnectController");
  ASSERT_NE(FirstConnect, FakeFirmware::npos);
  EXPECT_EQ(Firmware.FindCall("ConnectController", "recursive"), FirstConnect);
  EXPECT_LT(Firmware.FindCall("LocateHandleBuffer"), FirstConnect);
  const size_t AllHandles = Firmware.FindCall("LocateHandleBuffer", "AllHandles");
  EXPECT_EQ(AllHandles != FakeFirmware::npos, Case.ConnectedAll);
  if (Case.ConnectedAll) {
    EXPECT_LT(FirstConnect, AllHandles);
  } else {
    EXPECT_EQ(Firmware.CountCalls("ConnectController"), 1u);
  }
  ExpectDeletedThenReset();
}

INSTANTIATE_TEST_SUITE_P(Partitions, PartitionConnectTest,
                         ::testing::Values(PartitionConnectCase{.Name = "ByConnectingThePartition",
                                                                .Source = DiskIoFrom::ThePartition,
                                                                .ConnectedAll = false,
                                                                .Dumped = true},
                                           PartitionConnectCase{.Name = "ByConnectingEveryHandle",
                                                                .Source = DiskIoFrom::TheDisk,
                                                                .ConnectedAll = true,
                                                                .Dumped = true},
                                           PartitionConnectCase{.Name = "Never",
                                                                .Source = DiskIoFrom::Nothing,
                                                                .ConnectedAll = true,
                                                                .Dumped = false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct DeletionCase {
  const char *Name;
  UINT32 Attributes;              // the context's own
  bool AttributesWhenTooSmall;    // returned with EFI_BUFFER_TOO_SMALL, as some firmware does
  unsigned RefusedDeletions;      // of the context, from the first, refused
  std::vector<UINT32> Deletions;  // the attributes each deletion of the context carried
};

void PrintTo(const DeletionCase &Case, std::ostream *Out) { *Out << Case.Name; }

class DeletionTest : public ReadyToBootTest, public ::testing::WithParamInterface<DeletionCase> {};

TEST_P(DeletionTest, TheContextGoesWhateverItsAttributes) {
  const DeletionCase &Case = GetParam();
  Firmware.PutVariable(u"OfflineCpuContext", OsVendorGuid, Context(2), Case.Attributes);
  Firmware.SetAttributesReturnedWhenTooSmall(Case.AttributesWhenTooSmall);
  Firmware.FailVariableWrites(u"OfflineCpuContext", Case.RefusedDeletions, EFI_INVALID_PARAMETER);
  AddDumpDisk();
  SetCapability({0x01});
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_TRUE(HeaderIsValid());
  EXPECT_FALSE(Firmware.FindVariable(u"OfflineCpuContext", OsVendorGuid));
  std::vector<UINT32> Deletions;
  for (const auto &Write : Firmware.VariableWrites()) {
    if (Write.Name == u"OfflineCpuContext") {
      EXPECT_EQ(Write.DataSize, 0u);
      Deletions.push_back(Write.Attributes);
    }
  }
  EXPECT_EQ(Deletions, Case.Deletions);
  ASSERT_EQ(Firmware.PortWrites().size(), 1u);
  ExpectPoolClean();
}

INSTANTIATE_TEST_SUITE_P(Attributes, DeletionTest,
                         ::testing::Values(DeletionCase{.Name = "BootServiceOnly",
                                                        .Attributes = 3,
                                                        .AttributesWhenTooSmall = false,
                                                        .RefusedDeletions = 0,
                                                        .Deletions = {3}},
                                           DeletionCase{.Name = "ReadWithTheProbe",
                                                        .Attributes = 3,
                                                        .AttributesWhenTooSmall = true,
                                                        .RefusedDeletions = 0,
                                                        .Deletions = {3}},
                                           DeletionCase{.Name = "RuntimeToo",
                                                        .Attributes = 7,
                                                        .AttributesWhenTooSmall = false,
                                                        .RefusedDeletions = 0,
                                                        .Deletions = {7}},
                                           DeletionCase{.Name = "OwnRefusedThenZero",
                                                        .Attributes = 7,
                                                        .AttributesWhenTooSmall = false,
                                                        .RefusedDeletions = 1,
                                                        .Deletions = {7, 0}}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ReadyToBootTest, ClosesItsOwnEventFirstAndOnlyWhenGivenOne) {
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(ArmReadyToBootDump(&Event), EFI_SUCCESS);
  OnReadyToBoot(nullptr, nullptr);
  EXPECT_EQ(Firmware.CountCalls("CloseEvent"), 0u);
  EXPECT_EQ(Firmware.LiveEvents().size(), 1u);

  // Drops the first run's calls, so that front() below is the first call of the second run.
  Firmware.ClearCalls();
  OnReadyToBoot(Event, nullptr);
  ASSERT_FALSE(Firmware.Calls().empty());
  EXPECT_EQ(Firmware.Calls().front().Service, "CloseEvent");
  EXPECT_TRUE(Firmware.LiveEvents().empty());
}

}  // namespace
