// The descriptors of the Linux core notes that make each processor a thread
// of the core for gdb and drgn: NT_PRSTATUS (its general registers; LWP =
// record index + 1) and NT_FPREGSET (its FXSAVE area).
#pragma once

#include <sys/procfs.h>

#include <cstdint>

#include "format/x64_processor_context.h"

elf_prstatus ThreadStatus(const X64ProcessorContext &Record, uint32_t Index);
elf_fpregset_t ThreadFloatingPoint(const X64ProcessorContext &Record);
