// What an EFI_LOAD_OPTION (a Driver#### or Boot#### variable's bytes) tells
// about the image the boot manager loads: its attributes, description, and
// the partition and file of its device path; and DriverOrder's numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LoadOption {
  bool Active = false;  // LOAD_OPTION_ACTIVE
  std::string Description;
  // The hard-drive node's partition number, and its GPT partition GUID in
  // lower case as /dev/disk/by-partuuid names it (empty when not GPT).
  std::optional<uint32_t> PartitionNumber;
  std::string PartitionGuid;
  // The file path nodes joined, as the firmware reads it: "\EFI\...\x.efi".
  std::string FilePath;
};

// Nothing when the bytes are no load option: cut short, a description
// without its NUL, a device path past the end or with a node shorter than
// its header.
std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t> &Bytes);

// DriverOrder's option numbers; an odd trailing byte is ignored.
std::vector<uint16_t> ParseDriverOrder(const std::vector<uint8_t> &Bytes);
