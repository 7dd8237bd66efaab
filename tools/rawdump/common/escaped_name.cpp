#include "tools/rawdump/common/escaped_name.h"

#include <fmt/format.h>

std::string EscapedName(std::string_view Name) {
  std::string Text;
  Text.reserve(Name.size());
  for (const char Character : Name) {
    const auto Byte = static_cast<unsigned char>(Character);
    if (Byte == '\\') {
      Text += "\\\\";
    } else if (Byte < 0x20 || Byte == 0x7F) {
      Text += fmt::format("\\x{:02x}", Byte);
    } else {
      Text += Character;
    }
  }
  return Text;
}
