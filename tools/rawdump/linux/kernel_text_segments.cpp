#include "tools/rawdump/linux/kernel_text_segments.h"

#include <algorithm>

std::vector<KernelTextSegment> PlanKernelTextSegments(const DumpImage &Image,
                                                      const VmcoreInfo &Info) {
  std::vector<KernelTextSegment> Segments;
  if (!Info.PhysBase || !Info.KernelImageSize) {
    return Segments;
  }
  // phys_base may be negative (the kernel's virtual shift larger than its
  // physical address), so the window is worked out in 128 bits and clipped.
  const __int128 Start = *Info.PhysBase;
  const __int128 End = std::min<__int128>(Start + *Info.KernelImageSize, __int128{1} << 64);
  for (const uint32_t Index : Image.ByAddress) {
    const MemoryRange &Range = Image.Ranges[Index];
    const __int128 First = std::max<__int128>(Range.Base, Start);
    const __int128 Last = std::min<__int128>(__int128{Range.Base} + Range.Size, End);
    if (First >= Last) {
      continue;
    }
    Segments.push_back({static_cast<uint64_t>(First - Start + KernelTextMapBase),
                        static_cast<uint64_t>(First),
                        Range.Offset + static_cast<uint64_t>(First - Range.Base),
                        static_cast<uint64_t>(Last - First)});
  }
  return Segments;
}
