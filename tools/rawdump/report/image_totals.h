// The totals of an image's table, as info and verify give them: its memory
// ranges and their bytes, its context records, its DumpSize.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/rawdump/image/dump_image.h"

struct ImageTotals {
  uint64_t MemoryRanges = 0;
  uint64_t MemoryBytes = 0;
  std::optional<uint32_t> ContextRecords;  // empty: no processor-context section
  uint64_t DumpSize = 0;                   // 0 without a header
};

// Of the table as far as it was read, valid or not.
ImageTotals CountTotals(const DumpImage &Image);

// info's: "3 memory ranges: 4 pages (0x4000 bytes); 2 context records; 0x4ad8 bytes in all"
std::string TotalsLine(const ImageTotals &Totals);
// verify's: "3 memory ranges (0x4000 bytes), 2 context records, DumpSize 0x4ad8"
std::string TotalsBrief(const ImageTotals &Totals);
// {"MemoryRanges", "MemoryBytes" (hex string), "ContextRecords"}
nlohmann::ordered_json TotalsJson(const ImageTotals &Totals);
