// The trailer the driver leaves after an image: the dump boot's memory map,
// tied to the image by its DumpSize and the CRC-32 of its header and
// records. Laid out here from the layout's offsets, apart from the format's
// own helper, so that tests of readers check it against a second writer.
#pragma once

#include <cstdint>
#include <vector>

struct TrailerDescriptor {
  uint32_t Type;
  uint64_t Base;
  uint64_t Pages;
  uint64_t Attribute = 0xF;
};

// The trailer of Image, an image of DumpSize bytes as ImageBuilder builds it.
std::vector<uint8_t> TrailerFor(const std::vector<uint8_t> &Image,
                                const std::vector<TrailerDescriptor> &Map);

// Image with its trailer after it.
std::vector<uint8_t> WithTrailer(std::vector<uint8_t> Image,
                                 const std::vector<TrailerDescriptor> &Map);

// Offsets of the trailer's fields, for tests that break them.
constexpr uint64_t TrailerVersionOffset = 8;
constexpr uint64_t TrailerSizeOffset = 32;
constexpr uint64_t TrailerCrcOffset = 44;
constexpr uint64_t TrailerDescriptorOffset(uint32_t Index) { return 48 + 32 * uint64_t{Index}; }
