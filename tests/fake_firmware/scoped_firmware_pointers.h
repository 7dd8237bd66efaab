// Installs the driver's module-wide firmware pointers for one test and
// clears them at the end, so no state leaks from one test into the next.
#pragma once

#include "tests/fake_firmware/fake_firmware.h"

class ScopedFirmwarePointers {
 public:
  explicit ScopedFirmwarePointers(FakeFirmware &Firmware);
  ~ScopedFirmwarePointers();
  ScopedFirmwarePointers(const ScopedFirmwarePointers &) = delete;
  ScopedFirmwarePointers &operator=(const ScopedFirmwarePointers &) = delete;
};
