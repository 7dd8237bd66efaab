// The PT_NOTE segment of a core: the header's OsData, each processor-context
// record unchanged, the Linux thread notes of each x86-64 record that holds
// registers, a Linux kernel's VMCOREINFO when there is one, and the dumped
// memory's types in the dump boot's map when the image has a trailer. One
// walk over the notes both sizes the segment and writes it, so the size the
// program header states is always what follows.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/rawdump/image/dump_boot_firmware.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/linux/vmcoreinfo.h"
#include "tools/rawdump/output/output_file.h"

// The notes' owner, and their types under it. Readers (BFD among them) take
// types 1 to 6 for the Linux core notes whatever the owner, so ours avoid them.
inline constexpr char ElfNoteOwner[] = "OfflineDump";
constexpr uint32_t ElfNoteContextRecord =
    0x4F440001;                                 // one 1232-byte record, as the image holds it
constexpr uint32_t ElfNoteOsData = 0x4F440002;  // the header's OsData, a u64
// The dumped memory by the type the dump boot's firmware gave it: per range
// u64 Base, u64 Size, u32 EFI memory type, u32 flags (bit 0: that firmware's).
constexpr uint32_t ElfNoteDumpBootMemory = 0x4F440003;
constexpr uint32_t ElfNoteDumpBootRangeSize = 24;
constexpr uint32_t ElfNoteDumpBootFirmwareFlag = 1;

// What a core's notes hold besides the image's own: the x86-64 records that
// become threads, the kernel's VMCOREINFO (or null), and the dump boot's
// memory by type (or null; its note at most 2^32 - 1 bytes).
struct CoreNoteExtras {
  std::vector<uint32_t> Threads;
  const VmcoreInfo *Kernel = nullptr;
  const DumpBootFirmware *Firmware = nullptr;
};

// Bytes of the notes of a valid image, padding included.
uint64_t CoreNotesSize(const DumpImage &Image, const CoreNoteExtras &Extras);

// Writes them; View is the image that Image was read from.
void WriteCoreNotes(const DumpImage &Image, const ByteView &View, const CoreNoteExtras &Extras,
                    OutputFile &Core);
