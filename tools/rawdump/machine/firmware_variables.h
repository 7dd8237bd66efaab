// Any UEFI variable as a running operating system reads it, with its
// attributes: the boot manager's (Driver####, DriverOrder, SecureBoot,
// SetupMode) and the driver's sign of this boot's run. Through libefivar on
// Linux, in memory in the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/guid.h"

struct FirmwareVariable {
  uint32_t Attributes;
  std::vector<uint8_t> Bytes;
};

class FirmwareVariables {
 public:
  virtual ~FirmwareVariables() = default;
  // Nothing when the variable does not exist; any other failure throws RawdumpError.
  virtual std::optional<FirmwareVariable> Read(const EFI_GUID &Guid,
                                               const std::string &Name) const = 0;
  // The names of Guid's variables.
  virtual std::vector<std::string> Names(const EFI_GUID &Guid) const = 0;
};

// This system's variables, through libefivar.
std::unique_ptr<FirmwareVariables> SystemFirmwareVariables();

// "Driver0003" for 3.
std::string DriverOptionName(uint16_t Number);
