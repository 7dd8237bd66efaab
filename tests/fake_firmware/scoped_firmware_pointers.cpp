/*
 * Points the three module-wide firmware globals at one fake's tables for as long as the object
 * lives; the constructor aborts if any is already set, so scopes cannot nest, and the destructor
 * nulls them.
 */
#include "tests/fake_firmware/scoped_firmware_pointers.h"

#include <cstdio>
#include <cstdlib>

#include "platform/firmware_services.h"

ScopedFirmwarePointers::ScopedFirmwarePointers(FakeFirmware &Firmware) {
  if (SystemTable != nullptr || BootServices != nullptr || RuntimeServices != nullptr) {
    std::fprintf(stderr, "ScopedFirmwarePointers: firmware pointers already set\n");
    std::abort();
  }
  SystemTable = Firmware.SystemTable();
  BootServices = Firmware.BootServices();
  RuntimeServices = Firmware.RuntimeServices();
}

ScopedFirmwarePointers::~ScopedFirmwarePointers() {
  SystemTable = nullptr;
  BootServices = nullptr;
  RuntimeServices = nullptr;
}
