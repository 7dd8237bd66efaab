// The Linux core notes that make each processor a thread of the core for gdb
// and drgn: NT_PRSTATUS (its general registers; LWP = record index + 1) and
// NT_FPREGSET (its FXSAVE area), both under the owner "CORE".
#pragma once

#include <cstdint>
#include <vector>

#include "format/x64_processor_context.h"

// Bytes of one processor's notes, padding included.
uint64_t ThreadNotesSize();

// The notes of record Index, ThreadNotesSize() bytes.
std::vector<uint8_t> ThreadNotes(const X64ProcessorContext &Record, uint32_t Index);
