// The three variables that a crashed operating system leaves for the driver
// (format/offline_dump_variables.h), as the operating system writes and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "format/offline_dump_variables.h"

// More records than any firmware's variable store could hold.
constexpr uint32_t MaxArmedContextRecords = 65536;

// A context variable of Records zeroed records: the count, four unused bytes, the records.
std::vector<uint8_t> ZeroedCpuContext(uint32_t Records);

// The record count at byte 0, or nothing when the variable is too short to hold it.
std::optional<uint32_t> CpuContextRecords(const std::vector<uint8_t> &Context);

// The driver's reading of the capability byte: bit 0 permits the dump, and a
// variable of any size but one byte counts as absent.
bool DumpPermitted(const std::optional<std::vector<uint8_t>> &Capability);
