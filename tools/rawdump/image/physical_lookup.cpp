#include "tools/rawdump/image/physical_lookup.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

struct Stretch {
  uint64_t Address, Length;
};

// At most this many stretches of each kind are named; a hostile table may make millions.
constexpr size_t StretchesNamed = 8;

void Add(std::vector<Stretch> &List, uint64_t Address, uint64_t Length) {
  if (!List.empty() && List.back().Address + List.back().Length == Address) {
    List.back().Length += Length;
    return;
  }
  List.push_back({Address, Length});
}

std::string Named(const std::vector<Stretch> &List) {
  std::vector<std::string> Texts;
  for (size_t Index = 0; Index < std::min(List.size(), StretchesNamed); ++Index) {
    Texts.push_back(fmt::format("{:#x} to {:#x}", List[Index].Address,
                                List[Index].Address + (List[Index].Length - 1)));
  }
  if (List.size() > StretchesNamed) {
    Texts.push_back(fmt::format("{} more", List.size() - StretchesNamed));
  }
  return fmt::format("{}", fmt::join(Texts, ", "));
}

}  // namespace

std::vector<ImagePiece> LocatePhysical(const DumpImage &Image, uint64_t Address, uint64_t Length) {
  if (Length != 0 && Address > UINT64_MAX - (Length - 1)) {
    throw RawdumpError(fmt::format(
        "{:#x} bytes from address {:#x} run past the top of the address space", Length, Address));
  }
  const uint64_t First = Address, Asked = Length;
  const auto &Ranges = Image.Ranges;
  std::vector<ImagePiece> Pieces;
  std::vector<Stretch> Held, Missing;
  while (Length != 0) {
    // Ranges never overlap: the last one starting at or below Address is the only one that can hold
    // it, and the one after it is where the next held stretch begins.
    auto After = std::upper_bound(
        Image.ByAddress.begin(), Image.ByAddress.end(), Address,
        [&](uint64_t Value, uint32_t Index) { return Value < Ranges[Index].Base; });
    const MemoryRange *Range = After == Image.ByAddress.begin() ? nullptr : &Ranges[*(After - 1)];
    const uint64_t Within = Range ? Address - Range->Base : 0;
    uint64_t Count = 0;
    if (Range && Within < Range->Size) {
      Count = std::min(Length, Range->Size - Within);
      Pieces.push_back({Range->Offset + Within, Count});
      Add(Held, Address, Count);
    } else {
      const uint64_t Next = After == Image.ByAddress.end() ? UINT64_MAX : Ranges[*After].Base;
      Count = std::min(Length, Next - Address);
      Add(Missing, Address, Count);
    }
    Address += Count;
    Length -= Count;
  }
  if (!Missing.empty()) {
    const std::string Part =
        Held.empty() ? std::string("none of them") : fmt::format("{} of them", Named(Held));
    throw RawdumpError(fmt::format(
        "of {:#x} bytes from address {:#x}, the image holds {}; no memory range holds {}", Asked,
        First, Part, Named(Missing)));
  }
  return Pieces;
}
