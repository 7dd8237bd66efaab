/*
 * Parses with std::from_chars, which skips no spaces, takes no plus sign and reports overflow.
 */
#include "tools/rawdump/common/parse_number.h"

#include <charconv>

std::optional<uint64_t> ParseNumber(std::string_view Text) {
  int Base = 10;
  if (Text.starts_with("0x") || Text.starts_with("0X")) {
    Base = 16;
    Text.remove_prefix(2);
  }
  uint64_t Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, Base);
  // "12k" stops before its end and "0x" leaves no digits, so both are refused.
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size()) {
    return std::nullopt;
  }
  return Value;
}
