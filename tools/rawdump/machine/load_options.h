// The firmware's driver load options as a running Linux sees them in
// efivarfs: DriverOrder and each Driver#### (an EFI_LOAD_OPTION), read from
// their files there, so a test can give a folder of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LoadOption {
  uint16_t Number = 0;
  bool Active = false;  // LOAD_OPTION_ACTIVE
  std::string Description;
  // From the device path: the hard-drive node's GPT partition GUID (lower
  // case, empty when there is none) and the file path node's path.
  std::string PartitionGuid;
  std::string FilePath;
};

// The options DriverOrder names, in its order; an option it names that is
// missing or cannot be parsed is left out. Nothing when there is no
// DriverOrder. Throws RawdumpError when a file that exists cannot be read.
std::optional<std::vector<LoadOption>> DriverOptionsInOrder(const std::string &EfivarsFolder);

// Parses an EFI_LOAD_OPTION's bytes (without efivarfs's attribute word).
std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t> &Bytes);
