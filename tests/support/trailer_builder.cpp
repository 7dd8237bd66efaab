/*
 * Writes a trailer field by field into a byte vector, then patches in its checksum. TrailerFor
 * reads the section count and DumpSize from the image's own header, so the image must already hold
 * its complete header and section table; WithTrailer appends the result to the image.
 */
#include "tests/support/trailer_builder.h"

#include <zlib.h>

#include <cstring>

namespace {

// Appends the value's bytes in the host's order with no padding, so the sequence of calls alone
// fixes the layout.
template <typename T>
void Append(std::vector<uint8_t> &Bytes, T Value) {
  const auto *Raw = reinterpret_cast<const uint8_t *>(&Value);
  Bytes.insert(Bytes.end(), Raw, Raw + sizeof(T));
}

uint32_t Crc32(const uint8_t *Bytes, size_t Length) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), Bytes, static_cast<uInt>(Length)));
}

}  // namespace

std::vector<uint8_t> TrailerFor(const std::vector<uint8_t> &Image,
                                const std::vector<TrailerDescriptor> &Map) {
  uint32_t SectionCount;
  uint64_t DumpSize;
  std::memcpy(&SectionCount, Image.data() + 52, 4);
  std::memcpy(&DumpSize, Image.data() + 36, 8);
  const uint64_t Size = 48 + 32 * Map.size();
  std::vector<uint8_t> Bytes = {'D', 'm', 'p', '_', 'M', 'a', 'p', '!'};
  Append<uint32_t>(Bytes, 1);
  Append<uint32_t>(Bytes, static_cast<uint32_t>(Map.size()));
  Append<uint64_t>(Bytes, DumpSize);
  // Covers the header and the section records but not the data: with two sections, 56 + 128 = 184
  // bytes.
  Append<uint32_t>(Bytes, Crc32(Image.data(), 56 + 64 * size_t{SectionCount}));
  Append<uint32_t>(Bytes, 32);
  Append<uint64_t>(Bytes, Size);
  Append<uint32_t>(Bytes, 0);
  Append<uint32_t>(Bytes, 0);  // the CRC, over the trailer with this field zero
  for (const TrailerDescriptor &Descriptor : Map) {
    Append<uint32_t>(Bytes, Descriptor.Type);
    // Fills the gap after the 4-byte type, so that the 8-byte fields start at offset 8 and a
    // descriptor takes 32 bytes.
    Append<uint32_t>(Bytes, 0);
    Append<uint64_t>(Bytes, Descriptor.Base);
    Append<uint64_t>(Bytes, Descriptor.Pages);
    Append<uint64_t>(Bytes, Descriptor.Attribute);
  }
  const uint32_t Crc = Crc32(Bytes.data(), Bytes.size());
  std::memcpy(Bytes.data() + TrailerCrcOffset, &Crc, 4);
  return Bytes;
}

std::vector<uint8_t> WithTrailer(std::vector<uint8_t> Image,
                                 const std::vector<TrailerDescriptor> &Map) {
  const std::vector<uint8_t> Trailer = TrailerFor(Image, Map);
  Image.insert(Image.end(), Trailer.begin(), Trailer.end());
  return Image;
}
