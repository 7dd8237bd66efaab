// The kernel's text mapping as PT_LOADs, which drgn needs to read kernel
// symbols (and the page tables behind every other address) without a page
// table walk of its own: the kernel maps [phys_base, phys_base +
// KERNEL_IMAGE_SIZE) at KernelTextMapBase. Each segment points at bytes the
// image already holds; nothing is copied twice.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/rawdump/linux/vmcoreinfo.h"

struct KernelTextSegment {
  uint64_t VirtualAddress;
  uint64_t PhysicalAddress;
  uint64_t ImageOffset;  // of its first byte
  uint64_t Size;

  bool operator==(const KernelTextSegment &) const = default;
};

// In ascending address order; none when the text lacks phys_base or
// KERNEL_IMAGE_SIZE. Image must be Valid().
std::vector<KernelTextSegment> PlanKernelTextSegments(const DumpImage &Image,
                                                      const VmcoreInfo &Info);
