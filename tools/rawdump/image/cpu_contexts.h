// The processor-context records of a valid image, decoded as x86-64 records
// where the section says they are (ArchitectureCode 9).
#pragma once

#include <vector>

#include "format/x64_processor_context.h"
#include "tools/rawdump/image/dump_image.h"

// The image's context section when it holds x86-64 records, else null.
const ContextSection *X64ContextSection(const DumpImage &Image);

// Record Index of that section; a record past the input's end throws.
X64ProcessorContext ReadX64Context(const ContextSection &Section, const ByteView &View,
                                   uint32_t Index);

// A record left all zero (armed without a panic hook, or a CPU the crash
// path never saved) holds no registers.
bool HoldsRegisters(const X64ProcessorContext &Record);

// The indexes of the x86-64 records that hold registers.
std::vector<uint32_t> RecordsWithRegisters(const DumpImage &Image, const ByteView &View);
