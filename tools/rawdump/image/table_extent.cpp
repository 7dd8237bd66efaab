/*
 * Takes the furthest end among the table and its sections' data, and gives up on the first that
 * does not fit in Image.
 */
#include "tools/rawdump/image/table_extent.h"

#include <algorithm>

#include "format/raw_dump_format.h"

std::optional<uint64_t> SectionTableExtent(const ByteView &Image, uint32_t SectionCount) {
  uint64_t End = RawDumpFirstDataOffset(SectionCount);
  if (End > Image.Size()) {
    return std::nullopt;
  }
  for (uint32_t Index = 0; Index < SectionCount; ++Index) {
    // The data offset for Index sections is where record Index starts, as the table ends there.
    // The check above covers the whole table, which is why Record is used untested.
    const auto Record = Image.ReadAt<RawDumpSection>(RawDumpFirstDataOffset(Index));
    uint64_t DataEnd = 0;
    if (__builtin_add_overflow(Record->Offset, Record->Size, &DataEnd) || DataEnd > Image.Size()) {
      return std::nullopt;
    }
    End = std::max(End, DataEnd);
  }
  return End;
}
