// info's view of the processors in a valid image's x86-64 context records:
// per record its index, RIP, RSP, RBP, EFLAGS, CS and SS.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "tools/rawdump/image/dump_image.h"

// A table after a blank line; nothing when there are no x86-64 records.
void PrintCpuTable(std::ostream &Out, const DumpImage &Image, const ByteView &View);

// An array with an object per record (64-bit values as "0x..." strings),
// empty when there are no x86-64 records.
nlohmann::ordered_json CpuJson(const DumpImage &Image, const ByteView &View);
