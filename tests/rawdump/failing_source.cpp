/*
 * Serves reads from memory unless one overlaps a stretch registered with Fail that has failures
 * left; that read throws before any byte is copied.
 */
#include "tests/rawdump/failing_source.h"

#include <fmt/format.h>

#include "tools/rawdump/common/rawdump_error.h"

void FailingSource::Fail(uint64_t Offset, uint64_t Length, int Times) {
  Bad_.push_back({Offset, Length, Times});
}

void FailingSource::Read(uint64_t Offset, std::span<uint8_t> Out) const {
  ++Reads_;
  for (const Bad &Stretch : Bad_) {
    if (Stretch.Times > 0 && Offset < Stretch.Offset + Stretch.Length &&
        Stretch.Offset < Offset + Out.size()) {
      // Only the first stretch that matches is charged, even if the read touches several.
      --Stretch.Times;
      throw RawdumpError(fmt::format("read of {} bytes at offset {:#x} failed: Input/output error",
                                     Out.size(), Offset));
    }
  }
  MemorySource::Read(Offset, Out);
}
