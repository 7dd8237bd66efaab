// The UEFI variables of the offline dump vendor GUID as a running operating
// system sees them: through libefivar on Linux, in memory in the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class EfiVariables {
 public:
  virtual ~EfiVariables() = default;
  // Why the variables cannot be read here, or nothing when they can.
  virtual std::optional<std::string> Unreadable() const = 0;
  // Why they cannot be written here, or nothing when they can.
  virtual std::optional<std::string> Unwritable() const = 0;
  // The variable's bytes, or nothing when it does not exist; any other
  // failure throws RawdumpError.
  virtual std::optional<std::vector<uint8_t>> Read(const std::string &Name) const = 0;
  // Sets the variable non-volatile with boot-service and runtime access, as
  // the operating system that crashed would.
  virtual void Write(const std::string &Name, std::span<const uint8_t> Bytes) = 0;
  // False when there was no such variable.
  virtual bool Delete(const std::string &Name) = 0;
};

// This system's variables, through libefivar.
std::unique_ptr<EfiVariables> SystemEfiVariables();
