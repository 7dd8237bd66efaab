// info's view of a dump of a Linux kernel: its release, where its VMCOREINFO
// came from, its KASLR offset, and whether the context records hold the
// CPUs' registers or were left zero.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>

#include "tools/rawdump/linux/vmcoreinfo_source.h"

// Of the x86-64 context records, how many hold registers.
struct RegisterCount {
  uint64_t WithRegisters = 0;
  uint64_t Records = 0;
};

// A few lines after a blank one; nothing when no VMCOREINFO was found.
void PrintLinuxKernel(std::ostream &Out, const VmcoreInfoChoice &Choice,
                      const RegisterCount &Registers);

// An object, or null when no VMCOREINFO was found.
nlohmann::ordered_json LinuxKernelJson(const VmcoreInfoChoice &Choice,
                                       const RegisterCount &Registers);
