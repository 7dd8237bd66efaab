// The trailer the driver leaves after an image (format/raw_dump_trailer.h):
// the memory map of the boot that wrote the dump, as its firmware gave it.
// A trailer that is absent, does not validate or belongs to another image
// is no trailer; why is said, with its offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/image/dump_image.h"

struct DumpBootDescriptor {
  uint32_t Type;  // the EFI memory type
  uint64_t Base;
  uint64_t Pages;
  uint64_t Attribute;
};

struct DumpBootTrailer {
  uint64_t Offset;    // the image's DumpSize
  std::string Where;  // the offset, for messages
  uint64_t Size;      // of the whole trailer
  std::vector<DumpBootDescriptor> Descriptors;
};

struct DumpBootTrailerRead {
  std::optional<DumpBootTrailer> Trailer;
  // Why there is none, when there is none.
  std::string Missing;
};

// More descriptors than any firmware's map holds; a trailer claiming more
// is not read, so a hostile one cannot make the tool take gigabytes.
inline constexpr uint32_t MaxDumpBootDescriptors = 1u << 19;

// Image must be Valid(); View is the image it was read from, which may end
// at DumpSize (a file saved without its trailer).
DumpBootTrailerRead ReadDumpBootTrailer(const DumpImage &Image, const ByteView &View);

// The bytes a copy of a valid image keeps: DumpSize, and the trailer after
// it when it is this image's, so info and check read the same from the copy.
uint64_t ImageBytesWithTrailer(const DumpImage &Image, const ByteView &View);
