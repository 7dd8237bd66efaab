// Image files for the benchmark: ranges filled with pseudo-random bytes (so
// no copy can skip them), mostly with zero pages written out (as a crashed
// machine's free memory is on the partition), mostly with zero pages left
// holes (as a saved copy of that keeps them), or left as holes when only the
// records are read.
#pragma once

#include <cstdint>
#include <string>

enum class BenchFill { Random, MostlyZero, Sparse, Holes };

struct BenchImage {
  uint32_t Ranges;
  uint64_t RangeBytes;  // each
  BenchFill Fill;
  // The VMCOREINFO note a Linux kernel leaves at OsData, at the first range's
  // start; without it, a collect looks for the kernel's copy in all of memory.
  bool KernelNote = false;
};

// Of every 100 pages of a MostlyZero or Sparse image, this many hold data.
constexpr uint32_t BenchDataPagesPerHundred = 7;

// Writes the image (ranges from 1 MiB up, then a context of 4 records) and returns its size.
uint64_t WriteBenchImage(const std::string &Path, const BenchImage &Shape);
