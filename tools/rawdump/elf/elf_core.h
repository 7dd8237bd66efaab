// Converts a valid image into an ELF64 core of physical memory: program
// header 0 is a PT_NOTE, then one PT_LOAD per memory range at its physical
// address (p_vaddr = p_paddr = Base, p_align 0). The notes carry every
// processor-context record unchanged, one note each, and the header's OsData;
// each record that is not all zero is also a thread. Given the Linux
// kernel's VMCOREINFO, the core is a vmcore: that note too, and PT_LOADs of
// the kernel's text mapping over the same bytes. PT_LOADs ascend by p_vaddr.
// More than 65,534 program headers use ELF's extended numbering (PN_XNUM).
#pragma once

#include <cstdint>

#include "tools/rawdump/image/dump_boot_firmware.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/linux/vmcoreinfo.h"
#include "tools/rawdump/output/output_file.h"

// Image must be Valid(); View is the image it was read from; Kernel and
// Firmware, the dump boot's memory by type, may be null; Watch is shown the
// memory as OutputFile::Copy shows it.
void WriteElfCore(const DumpImage &Image, const ByteView &View, OutputFile &Core, Progress &Meter,
                  const VmcoreInfo *Kernel, const DumpBootFirmware *Firmware,
                  const CopyWatch &Watch = {});

// Where the image's memory bytes begin in a core, and how to place them: at
// an offset that is Residue modulo a page, with at least Gap bytes after the
// notes. WriteElfCore's is the data's own place in the image, no gap.
struct CoreDataPlace {
  uint64_t Residue;
  uint64_t Gap;
};

// The core's head alone: everything before the memory's bytes, which then
// follow from the image's first data offset on, to the core's end. Returns
// the offset they begin at.
uint64_t WriteElfCoreHead(const DumpImage &Image, const ByteView &View, OutputFile &Core,
                          const VmcoreInfo *Kernel, const DumpBootFirmware *Firmware,
                          CoreDataPlace Place);
