// The firmware side as the running system sees it: whether the driver ran at
// this boot (its volatile copy of the record), the Driver#### entry that
// loads it, the file that entry names on a mounted ESP and its signature,
// and Secure Boot. From these, why the driver did not run, in one line that
// says what to do.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/machine/firmware_variables.h"
#include "tools/rawdump/machine/load_option.h"
#include "tools/rawdump/machine/pe_signature.h"

// A mounted FAT file system on a partition: where an ESP's files are seen.
struct EspMount {
  std::string Device;
  std::optional<uint32_t> PartitionNumber;
  std::string MountPoint;
};

struct DriverRecord {
  uint32_t Version;
  uint32_t CrashContextPresent;
  uint32_t DumpCapable;
  uint32_t DumpAttempts;
};

struct DriverEntry {
  uint16_t Number;
  LoadOption Option;
  bool InOrder;
};

struct FirmwareSide {
  bool Ran = false;
  std::optional<DriverRecord> Record;
  std::string RunProblem;  // why a variable of the driver's name was not taken as its sign
  std::optional<bool> SecureBoot;
  std::optional<bool> SetupMode;
  std::optional<DriverEntry> Entry;
  std::string FilePath;  // on this system; empty when no mounted ESP holds the entry's file
  std::optional<PeSignature> Signature;
  std::string EspMountPoint;  // of the entry's partition, when mounted
};

// The entry of the driver is the first Driver#### whose file is
// offline_dump.efi, one in DriverOrder and active preferred.
FirmwareSide ReadFirmwareSide(const FirmwareVariables &Variables,
                              const std::vector<EspMount> &Mounts);

// Nothing when the driver ran at this boot.
std::optional<std::string> DriverNotRunReason(const FirmwareSide &Side);
// With Secure Boot on and the driver's file unsigned.
std::optional<std::string> UnsignedUnderSecureBoot(const FirmwareSide &Side);

// Lines of "name, what it says" for status and check.
std::vector<std::pair<std::string, std::string>> FirmwareSideLines(const FirmwareSide &Side);
// {"Driver": {...}, "SecureBoot": {...}} members.
nlohmann::ordered_json DriverJson(const FirmwareSide &Side);
nlohmann::ordered_json SecureBootJson(const FirmwareSide &Side);

// This system's FAT mounts, from /proc/self/mounts and /sys/class/block.
std::vector<EspMount> SystemEspMounts();
