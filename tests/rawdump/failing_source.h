// A byte source in memory whose reads fail where a test says, as a dying
// disk's do: a read that touches a bad stretch fails, for ever or for the
// first few tries.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "tools/rawdump/image/byte_source.h"

class FailingSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  // Reads touching [Offset, Offset + Length) fail Times times, then read.
  void Fail(uint64_t Offset, uint64_t Length, int Times = std::numeric_limits<int>::max());
  void Read(uint64_t Offset, std::span<uint8_t> Out) const override;
  // Reads made, failed or not: what the retries cost.
  uint64_t Reads() const { return Reads_; }

 private:
  struct Bad {
    uint64_t Offset, Length;
    mutable int Times;
  };
  std::vector<Bad> Bad_;
  mutable uint64_t Reads_ = 0;
};
