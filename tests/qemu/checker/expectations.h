// What a scenario knows it put into the machine, compared with the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/rawdump/image/dump_image.h"

struct DumpExpectations {
  bool OsData = false;               // OsData is known_bytes::OsData
  std::int64_t ContextRecords = -1;  // a context of that many known records; -1: not checked
  std::int64_t ContextCount = -1;    // a context of that many records of any bytes; -1: not checked
  std::vector<std::uint64_t> KnownPages;  // pages the probe filled
  bool FirstRangeAtZero = false;          // the first range's Base is 0
  std::uint64_t RangeLargerThan = 0;      // some range exceeds this many bytes; 0: not checked
  std::uint64_t MemoryBytes = 0;          // the ranges add up to this many bytes; 0: not checked
};

// Empty when the valid Image, read from View, meets every expectation; else the first miss.
std::string CheckExpectations(const ByteView &View, const DumpImage &Image,
                              const DumpExpectations &Expected);
