// The running Linux kernel's VMCOREINFO: where its note lies in physical
// memory, which arm leaves as OsData, and its text, which arm keeps on disk
// for a dump whose boot overwrote the note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct VmcoreinfoLocation {
  uint64_t Address;
  uint64_t NoteSize;  // of the note's buffer, not of its text
};

// The line /sys/kernel/vmcoreinfo prints, "0x<address> <size>", both hex.
std::optional<VmcoreinfoLocation> ParseVmcoreinfoLocation(std::string_view Text);

// The descriptor (the text) of the note named "VMCOREINFO" in an ELF core
// such as /proc/kcore; throws RawdumpError when the core cannot be read or
// holds no such note.
std::string VmcoreinfoTextOfCore(const std::string &CorePath);

// Writes Text to Path (its folder made when missing) as a temporary renamed
// into place, synced; throws RawdumpError on failure.
void KeepVmcoreinfoText(const std::string &Text, const std::string &Path);
