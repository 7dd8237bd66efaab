// The PT_NOTE segment of a core: the header's OsData, each processor-context
// record unchanged, the Linux thread notes of each x86-64 record that holds
// registers, and a Linux kernel's VMCOREINFO when there is one. One
// walk over the notes both sizes the segment and writes it, so the size the
// program header states is always what follows.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/linux/vmcoreinfo.h"
#include "tools/rawdump/output/output_file.h"

// The notes' owner, and their types under it. Readers (BFD among them) take
// types 1 to 6 for the Linux core notes whatever the owner, so ours avoid them.
inline constexpr char ElfNoteOwner[] = "OfflineDump";
constexpr uint32_t ElfNoteContextRecord =
    0x4F440001;                                 // one 1232-byte record, as the image holds it
constexpr uint32_t ElfNoteOsData = 0x4F440002;  // the header's OsData, a u64

// What a core's notes hold besides the image's own: the x86-64 records that
// become threads, and the kernel's VMCOREINFO (or null).
struct CoreNoteExtras {
  std::vector<uint32_t> Threads;
  const VmcoreInfo *Kernel = nullptr;
};

// Bytes of the notes of a valid image, padding included.
uint64_t CoreNotesSize(const DumpImage &Image, const CoreNoteExtras &Extras);

// Writes them; View is the image that Image was read from.
void WriteCoreNotes(const DumpImage &Image, const ByteView &View, const CoreNoteExtras &Extras,
                    OutputFile &Core);
