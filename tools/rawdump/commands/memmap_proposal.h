// Reservations for Linux's command line (memmap=<size>$<address>) that keep
// the memory the firmware of a dump boot works in away from the kernel, so
// that what the kernel allocates early (the VMCOREINFO note, the per-CPU
// areas, early slab) is not overwritten before the dump. From one dump
// boot's memory map: Linux hands loader and boot-services code and data to
// its allocators, so those are reserved, the first MiB excepted, which
// Linux keeps to itself on x86-64. What the firmware took and freed before
// the dump shows in no map: it lay beside what it held, most of it below its
// lowest pages near the top, where it allocates from the top down. So each
// run of the firmware's memory, rounded out to 2 MiB, is widened by a guard
// of 2 MiB on either side, the highest by Margin below it when that is
// more, within the map's memory; those that then touch are joined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/rawdump/image/dump_boot_trailer.h"

inline constexpr uint64_t MemmapAlignment = 2ull << 20;
inline constexpr uint64_t MemmapGuard = 2ull << 20;

struct MemmapReservation {
  uint64_t Base;
  uint64_t Size;
  uint64_t FirmwareBytes;  // of loader and boot-services memory inside
  uint64_t Cost;           // bytes inside that Linux could have used
};

struct MemmapProposal {
  std::vector<MemmapReservation> Reservations;  // by address
  uint64_t Ram = 0;                             // bytes of the map that Linux could use
  uint64_t Cost = 0;
};

MemmapProposal ProposeMemmapReservations(const std::vector<DumpBootDescriptor> &Map,
                                         uint64_t Margin);

// "memmap=42M$0x1d600000".
std::string MemmapParameter(const MemmapReservation &Reservation);
