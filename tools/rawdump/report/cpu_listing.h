// info's view of the processors in a valid image's x86-64 context records:
// per record its index, RIP, RSP, RBP, EFLAGS, CS and SS, and whether it
// holds registers at all.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "tools/rawdump/image/dump_image.h"

struct CpuRegisters {
  uint32_t Index;
  uint64_t Rip, Rsp, Rbp;
  uint32_t EFlags;
  uint16_t Cs, Ss;
  bool HoldsRegisters;  // not left all zero
};

// One per record; none when the records are not x86-64 ones.
std::vector<CpuRegisters> ReadCpuRegisters(const DumpImage &Image, const ByteView &View);

// A table after a blank line; nothing when there are no records.
void PrintCpuTable(std::ostream &Out, const std::vector<CpuRegisters> &Cpus);

// An array with an object per record (64-bit values as "0x..." strings).
nlohmann::ordered_json CpuJson(const std::vector<CpuRegisters> &Cpus);
