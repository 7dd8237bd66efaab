// Numbers as the command line and the kernel's files write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Decimal, or hexadecimal after 0x; nothing when Text is not wholly a number that fits.
std::optional<uint64_t> ParseNumber(std::string_view Text);
