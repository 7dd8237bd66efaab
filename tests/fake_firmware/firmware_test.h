// Base fixture: a fresh fake firmware whose tables the driver's pointers name.
#pragma once

#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/scoped_firmware_pointers.h"

// EFI_WARN_STALE_DATA: a warning, which is no error, to inject where a call
// succeeds with a remark.
constexpr EFI_STATUS StaleDataWarning = 5;

class FirmwareTest : public ::testing::Test {
 protected:
  // Every pool buffer taken was given back, and nothing else was freed.
  void ExpectPoolClean() const {
    EXPECT_EQ(Firmware.LivePoolCount(), 0u) << "pool buffers still allocated";
    EXPECT_EQ(Firmware.BadFreeCount(), 0u) << "FreePool of a buffer that was not live";
  }

  FakeFirmware Firmware;
  ScopedFirmwarePointers Pointers{Firmware};
};
