// The kernel's last logs that efi-pstore kept across the reset: as
// systemd-pstore archives them at boot (<archive>/<id>/dmesg.txt, its parts
// joined, with the parts' own files "dmesg-efi-<id>" beside it), or still in
// efi-pstore's variables (efivarfs' dump-type0-<part>-<count>-<time>[-C|-D]-
// <Linux crash GUID>, 4 bytes of attributes before the data, C: deflated).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/fleet/fleet_view.h"

// The vendor GUID of efi-pstore's variables (LINUX_EFI_CRASH_GUID), as efivarfs spells it.
inline constexpr char LinuxCrashGuidText[] = "cfc8fc79-be2e-4ddc-97f0-9f98bfe298a0";
// Far above the ~10 KiB a record holds; a larger file is not one.
inline constexpr uint64_t PstoreLogMaxBytes = uint64_t{4} << 20;

struct PstoreRecord {
  std::string Source;  // "systemd-pstore <id>" or "efi variables ..."
  std::string Reason;  // of its first part's header ("Panic#1 Part1"), else empty
  std::string Log;     // oldest line first
  std::optional<std::chrono::system_clock::time_point> CrashedAt;
  std::string Key;  // the same for one log from either place
};

// Each folder of the archive (and one level below) that holds dmesg.txt.
std::vector<PstoreRecord> ReadSystemdPstore(const std::string &Archive,
                                            std::vector<PassedOver> &PassedOver);
// Each record of the dmesg type among the variables, its parts joined.
std::vector<PstoreRecord> ReadEfiPstoreVariables(const std::string &Efivars,
                                                 std::vector<PassedOver> &PassedOver);

// What tells one log from another, whatever part headers it was kept with.
std::string PstoreKey(const std::string &Log);
