// The fake's clock, watchdog, timer events and controller connection, as
// UEFI specifies them and the driver relies on them.
#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_disk.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/device_path.h"

namespace {

constexpr UINT64 Second = 10000000;  // in 100 ns

TEST(FakeTimeTest, TheWatchdogExpiresAtItsTimeUnlessDisarmed) {
  FakeFirmware Fw;
  auto *Bs = Fw.BootServices();
  ASSERT_EQ(Bs->SetWatchdogTimer(5, 0, 0, nullptr), EFI_SUCCESS);
  Fw.AdvanceTime(5 * Second - 1);
  EXPECT_FALSE(Fw.WatchdogExpired());
  Fw.AdvanceTime(1);
  EXPECT_TRUE(Fw.WatchdogExpired());

  ASSERT_EQ(Bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.WatchdogArmed());
  EXPECT_EQ(Bs->SetWatchdogTimer(5, 0, 4, nullptr), EFI_INVALID_PARAMETER);
}

TEST(FakeTimeTest, WritesTakeTimeAtTheWriteSpeed) {
  FakeFirmware Fw;
  FakeDisk Disk(1 << 20);
  Disk.Install(Fw);
  Fw.SetWriteSpeed(4096);
  std::vector<uint8_t> Bytes(8192, 1);
  ASSERT_EQ(Disk.DiskIo()->WriteDisk(Disk.DiskIo(), 1, 0, Bytes.size(), Bytes.data()), EFI_SUCCESS);
  EXPECT_EQ(Fw.Now(), 2 * Second);
}

TEST(FakeTimeTest, APeriodicTimerIsSignalledOncePerCheckAfterItsPeriod) {
  FakeFirmware Fw;
  auto *Bs = Fw.BootServices();
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerPeriodic, 3 * Second), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_NOT_READY);
  Fw.AdvanceTime(7 * Second);  // two periods passed: still one signal
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_NOT_READY);
  Fw.AdvanceTime(2 * Second);  // the third period ends at 9 s
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerCancel, 0), EFI_SUCCESS);
  Fw.AdvanceTime(10 * Second);
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_NOT_READY);
  ASSERT_EQ(Bs->CloseEvent(Timer), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_INVALID_PARAMETER);
}

VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

TEST(FakeTimeTest, ANotifySignalEventCannotBeCheckedNorATimerSetOnANonTimer) {
  FakeFirmware Fw;
  auto *Bs = Fw.BootServices();
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Event),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_INVALID_PARAMETER);
  EFI_EVENT Plain = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->SetTimer(Plain, TimerRelative, Second), EFI_INVALID_PARAMETER);
}

TEST(FakeControllerTest, ConnectingAControllerBringsUpWhatIsBehindItOnce) {
  FakeFirmware Fw;
  auto *Bs = Fw.BootServices();
  EFI_HANDLE Controller = Fw.CreateHandle();
  Fw.InstallProtocol(Controller, EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
  int Connected = 0;
  Fw.OnConnect(Controller, [&] { ++Connected; });
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, 1), EFI_SUCCESS);
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Connected, 1);

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Handles[0], Controller);
  Bs->FreePool(Handles);
}

}  // namespace
