// How much memory the driver would dump on this machine, estimated from the
// firmware's memory map as the kernel received it (/sys/firmware/memmap).
#pragma once

#include <cstdint>
#include <string>

struct MemoryEstimate {
  uint64_t Bytes = 0;    // of the entries the driver dumps
  uint32_t Entries = 0;  // dumped entries, one section each
  uint32_t LeftOut = 0;  // reserved entries, which hold the firmware's MMIO too
};

// Reads every entry folder (start, end, type) of Folder; throws RawdumpError
// naming the file that cannot be read or parsed.
MemoryEstimate EstimateDumpableMemory(const std::string &Folder);
