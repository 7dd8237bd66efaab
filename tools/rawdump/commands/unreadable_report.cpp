#include "tools/rawdump/commands/unreadable_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <optional>

#include "tools/rawdump/report/json_report.h"

namespace {

struct InMemory {
  uint32_t Section;
  uint64_t Address;
};

// Where an offset of the image lies in the crashed machine's memory, when it does.
std::optional<InMemory> MemoryAt(const DumpImage &Image, uint64_t Offset) {
  for (uint32_t Index = 0; Index < Image.Ranges.size(); ++Index) {
    const MemoryRange &Range = Image.Ranges[Index];
    // Subtracting cannot wrap once the first test holds, while Offset + Size could. With Offset
    // 0x5000, Size 0x2000 and Base 0x100000, image offset 0x5800 gives address 0x100800; an empty
    // range matches nothing.
    if (Offset >= Range.Offset && Offset - Range.Offset < Range.Size) {
      return InMemory{Index, Range.Base + (Offset - Range.Offset)};
    }
  }
  return std::nullopt;
}

}  // namespace

void ReportUnreadable(const ImageContext &Context, const std::vector<UnreadableRange> &Ranges,
                      std::string_view Outcome) {
  for (const UnreadableRange &Range : Ranges) {
    const auto Memory = MemoryAt(Context.Image, Range.Offset);
    fmt::print(Context.Output.Err, "rawdump: '{}': {}{:#x} bytes at {}{} unreadable ({}){}\n",
               Context.ImagePath, WherePrefix(Context.Location), Range.Length,
               OffsetText(Context.Location.Image, Range.Offset),
               Memory ? fmt::format(" (section {}, physical address {:#x})", Memory->Section,
                                    Memory->Address)
                      : std::string(),
               Range.Reason, Outcome);
  }
}

nlohmann::ordered_json UnreadableJson(const ImageContext &Context,
                                      const std::vector<UnreadableRange> &Ranges) {
  auto List = nlohmann::ordered_json::array();
  for (const UnreadableRange &Range : Ranges) {
    const auto Memory = MemoryAt(Context.Image, Range.Offset);
    List.push_back(
        {{"Offset", HexText(Range.Offset)},
         {"DiskOffset", HexText(Context.Location.Image.Start() + Range.Offset)},
         {"Length", HexText(Range.Length)},
         {"Section", Memory ? nlohmann::ordered_json(Memory->Section) : nullptr},
         {"Address", Memory ? nlohmann::ordered_json(HexText(Memory->Address)) : nullptr},
         {"Reason", Range.Reason}});
  }
  return List;
}

// Ranges of 0x200 and 0x1000 bytes give "2 unreadable ranges (0x1200 bytes)".
std::string UnreadableTotal(const std::vector<UnreadableRange> &Ranges) {
  uint64_t Bytes = 0;
  for (const UnreadableRange &Range : Ranges) {
    Bytes += Range.Length;
  }
  return fmt::format("{} unreadable ranges ({:#x} bytes)", Ranges.size(), Bytes);
}
