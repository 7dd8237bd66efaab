#include "tools/rawdump/image/physical_memory.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/rawdump/common/rawdump_error.h"

std::vector<ImagePiece> LocatePhysical(const DumpImage &Image, uint64_t Address, uint64_t Length) {
  if (Length != 0 && Address > UINT64_MAX - (Length - 1)) {
    throw RawdumpError(fmt::format(
        "{:#x} bytes from address {:#x} run past the top of the address space", Length, Address));
  }
  const auto &Ranges = Image.Ranges;
  std::vector<ImagePiece> Pieces;
  while (Length != 0) {
    // Ranges never overlap: the last one starting at or below Address is the only one that can hold
    // it.
    auto After = std::upper_bound(
        Image.ByAddress.begin(), Image.ByAddress.end(), Address,
        [&](uint64_t Value, uint32_t Index) { return Value < Ranges[Index].Base; });
    const MemoryRange *Range = After == Image.ByAddress.begin() ? nullptr : &Ranges[*(After - 1)];
    const uint64_t Within = Range ? Address - Range->Base : 0;
    if (!Range || Within >= Range->Size) {
      throw RawdumpError(fmt::format("address {:#x} is in no memory range of the image", Address));
    }
    const uint64_t Count = std::min(Length, Range->Size - Within);
    Pieces.push_back({Range->Offset + Within, Count});
    Address += Count;
    Length -= Count;
  }
  return Pieces;
}
