/*
 * Turns bytes fed in pieces of any size into lines of address, hex and ASCII. Feed writes the full
 * lines and keeps the remainder in Pending_; Finish writes that remainder as a short line, so it
 * belongs after the last Feed.
 */
#include "tools/rawdump/report/hex_dump.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

void HexDump::Feed(std::span<const uint8_t> Bytes) {
  Pending_.insert(Pending_.end(), Bytes.begin(), Bytes.end());
  size_t Done = 0;
  // At 16 bytes per line, 40 pending bytes give two lines and leave 8 for the next call.
  for (; Pending_.size() - Done >= BytesPerLine; Done += BytesPerLine) {
    WriteLine(std::span(Pending_).subspan(Done, BytesPerLine));
  }
  Pending_.erase(Pending_.begin(), Pending_.begin() + static_cast<ptrdiff_t>(Done));
}

void HexDump::Finish() {
  if (!Pending_.empty()) {
    WriteLine(Pending_);
    Pending_.clear();
  }
}

void HexDump::WriteLine(std::span<const uint8_t> Line) {
  fmt::memory_buffer Text;
  fmt::format_to(std::back_inserter(Text), "{:016x} ", Address_);
  for (size_t Index = 0; Index < BytesPerLine; ++Index) {
    const char *Gap = Index == BytesPerLine / 2 ? "  " : " ";
    if (Index < Line.size()) {
      fmt::format_to(std::back_inserter(Text), "{}{:02x}", Gap, Line[Index]);
    } else {
      // Blanks stand in for the missing bytes, so the ASCII column of a short line stays aligned.
      fmt::format_to(std::back_inserter(Text), "{}  ", Gap);
    }
  }
  fmt::format_to(std::back_inserter(Text), "  |");
  for (uint8_t Byte : Line) {
    Text.push_back(Byte >= 0x20 && Byte < 0x7F ? static_cast<char>(Byte) : '.');
  }
  fmt::format_to(std::back_inserter(Text), "|\n");
  Out_.write(Text.data(), static_cast<std::streamsize>(Text.size()));
  Address_ += Line.size();
}
