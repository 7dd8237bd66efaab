// A hex dump of bytes fed in pieces: 16 per line, address, hex and ASCII.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

class HexDump {
 public:
  HexDump(std::ostream &Out, uint64_t Address) : Out_(Out), Address_(Address) {}
  void Feed(std::span<const uint8_t> Bytes);
  // Writes the last, partial line.
  void Finish();

 private:
  static constexpr size_t BytesPerLine = 16;
  void WriteLine(std::span<const uint8_t> Line);

  std::ostream &Out_;
  uint64_t Address_;
  std::vector<uint8_t> Pending_;
};
