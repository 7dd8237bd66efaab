// What a Driver#### variable tells about the image the boot manager loads:
// the EFI_LOAD_OPTION's attributes, description, and the partition and file
// of its device path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DriverLoadOption {
  bool Active;
  std::string Description;
  // The hard-drive node's partition number and GPT unique GUID (upper
  // case), when the path has one.
  std::optional<uint32_t> PartitionNumber;
  std::string PartitionGuid;
  // The file path nodes joined, as the firmware reads it: "\EFI\...\x.efi".
  std::string FilePath;
};

// Nothing when the bytes are no load option (cut short, no terminated
// description, a device path that overruns its length).
std::optional<DriverLoadOption> ParseDriverLoadOption(const std::vector<uint8_t> &Bytes);

// DriverOrder's option numbers; an odd trailing byte is ignored.
std::vector<uint16_t> ParseDriverOrder(const std::vector<uint8_t> &Bytes);
