// The fake's logs and console show UTF-16 text as bytes; only ASCII matters.
#pragma once

#include <string>
#include <string_view>

inline std::string Utf8(std::u16string_view Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out += C < 0x80 ? static_cast<char>(C) : '?';
  }
  return Out;
}
