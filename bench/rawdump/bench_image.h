// Image files for the benchmark: ranges filled with pseudo-random bytes (so
// no copy can skip them), or left as holes when only the records are read.
#pragma once

#include <cstdint>
#include <string>

struct BenchImage {
  uint32_t Ranges;
  uint64_t RangeBytes;  // each
  bool Sparse;          // holes instead of data
};

// Writes the image (ranges from 1 MiB up, then a context of 4 records) and returns its size.
uint64_t WriteBenchImage(const std::string &Path, const BenchImage &Shape);
