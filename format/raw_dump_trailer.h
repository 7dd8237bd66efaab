// The trailer the driver writes after the image's last byte, at the header's
// DumpSize, outside the image: the dump boot's memory map as the driver read
// it, so a reader can tell which of the dump's bytes were that firmware's.
//   RawDumpTrailer, then DescriptorCount RawDumpTrailerDescriptor records.
// All integers little-endian, records packed. A trailer belongs to the image
// whose header and section records (the image's first 56 + 64 × SectionCount
// bytes) have the CRC-32 it carries and whose DumpSize it repeats; any other
// image's trailer found there is not this one's. Both CRCs are the CRC-32 of
// zlib and GPT (reflected polynomial 0xEDB88320, initial and final xor ~0).
// Freestanding and hosted: no library calls, bytes read one by one.
#pragma once

#include "uefi/base_types.h"

inline constexpr UINT8 RawDumpTrailerSignature[8] = {'D', 'm', 'p', '_', 'M', 'a', 'p', '!'};
constexpr UINT32 RawDumpTrailerVersion = 1;

#pragma pack(push, 1)

struct RawDumpTrailer {
  UINT8 Signature[8];
  UINT32 Version;
  UINT32 DescriptorCount;
  UINT64 DumpSize;        // the image's, which is also where the trailer lies
  UINT32 ImageCrc32;      // of the image's header and section records
  UINT32 DescriptorSize;  // the stride of the records that follow
  UINT64 TrailerSize;     // this record and every descriptor record
  UINT32 Reserved;
  UINT32 TrailerCrc32;  // of all TrailerSize bytes, this field taken as zero
};

// One descriptor of the dump boot's memory map, as GetMemoryMap gave it.
struct RawDumpTrailerDescriptor {
  UINT32 Type;
  UINT32 Reserved;
  UINT64 PhysicalStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

#pragma pack(pop)

static_assert(sizeof(RawDumpTrailer) == 48);
static_assert(offsetof(RawDumpTrailer, Version) == 8);
static_assert(offsetof(RawDumpTrailer, DescriptorCount) == 12);
static_assert(offsetof(RawDumpTrailer, DumpSize) == 16);
static_assert(offsetof(RawDumpTrailer, ImageCrc32) == 24);
static_assert(offsetof(RawDumpTrailer, DescriptorSize) == 28);
static_assert(offsetof(RawDumpTrailer, TrailerSize) == 32);
static_assert(offsetof(RawDumpTrailer, Reserved) == 40);
static_assert(offsetof(RawDumpTrailer, TrailerCrc32) == 44);

static_assert(sizeof(RawDumpTrailerDescriptor) == 32);
static_assert(offsetof(RawDumpTrailerDescriptor, Reserved) == 4);
static_assert(offsetof(RawDumpTrailerDescriptor, PhysicalStart) == 8);
static_assert(offsetof(RawDumpTrailerDescriptor, NumberOfPages) == 16);
static_assert(offsetof(RawDumpTrailerDescriptor, Attribute) == 24);

constexpr UINT64 RawDumpTrailerFixedSize = sizeof(RawDumpTrailer);
constexpr UINT32 RawDumpTrailerDescriptorSize = sizeof(RawDumpTrailerDescriptor);

constexpr UINT64 RawDumpTrailerSizeFor(UINT32 DescriptorCount) {
  return RawDumpTrailerFixedSize +
         static_cast<UINT64>(DescriptorCount) * RawDumpTrailerDescriptorSize;
}

// A running CRC-32: start from RawDumpCrc32Start, feed bytes, finish.
constexpr UINT32 RawDumpCrc32Start = 0xFFFFFFFF;
inline UINT32 RawDumpCrc32Update(UINT32 Crc, const VOID *Bytes, UINT64 Length) {
  const UINT8 *Byte = static_cast<const UINT8 *>(Bytes);
  for (UINT64 Index = 0; Index < Length; ++Index) {
    Crc ^= Byte[Index];
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = (Crc >> 1) ^ (0xEDB88320U & (0U - (Crc & 1U)));
    }
  }
  return Crc;
}
constexpr UINT32 RawDumpCrc32Finish(UINT32 Crc) { return ~Crc; }

// The trailer's own CRC, over its TrailerSize bytes with TrailerCrc32 as zero.
inline UINT32 RawDumpTrailerCrc32(const UINT8 *Trailer, UINT64 TrailerSize) {
  constexpr UINT64 At = offsetof(RawDumpTrailer, TrailerCrc32);
  const UINT8 Zero[4] = {0, 0, 0, 0};
  UINT32 Crc = RawDumpCrc32Update(RawDumpCrc32Start, Trailer, At);
  Crc = RawDumpCrc32Update(Crc, Zero, sizeof(Zero));
  Crc = RawDumpCrc32Update(Crc, Trailer + At + 4, TrailerSize - At - 4);
  return RawDumpCrc32Finish(Crc);
}

enum class RawDumpTrailerVerdict {
  Valid,
  Absent,          // no trailer signature at DumpSize, or fewer bytes than its first record
  UnknownVersion,  // a later layout this reader does not know
  CutShort,        // TrailerSize reaches past the bytes given
  Corrupt,         // sizes that disagree, or a trailer CRC that does not match
  OtherImage,      // a whole trailer, but another image's (an older dump's)
};

namespace raw_dump_trailer_detail {
inline UINT64 LoadLe(const UINT8 *Bytes, int Width) {
  UINT64 Value = 0;
  for (int Index = Width - 1; Index >= 0; --Index) {
    Value = (Value << 8) | Bytes[Index];
  }
  return Value;
}
}  // namespace raw_dump_trailer_detail

// Image: the image's first ImageLength bytes, which must be its header and
// all its section records. Trailer: the TrailerLength bytes found from the
// image's DumpSize on (more than the trailer is fine). On Valid, *Fields holds
// the trailer's first record, and its descriptors lie at Trailer + 48 on.
inline RawDumpTrailerVerdict CheckRawDumpTrailer(const UINT8 *Image, UINT64 ImageLength,
                                                 const UINT8 *Trailer, UINT64 TrailerLength,
                                                 RawDumpTrailer *Fields) {
  using raw_dump_trailer_detail::LoadLe;
  if (TrailerLength < RawDumpTrailerFixedSize) {
    return RawDumpTrailerVerdict::Absent;
  }
  for (UINTN Index = 0; Index < sizeof(RawDumpTrailerSignature); ++Index) {
    if (Trailer[Index] != RawDumpTrailerSignature[Index]) {
      return RawDumpTrailerVerdict::Absent;
    }
  }
  RawDumpTrailer Read = {};
  for (UINTN Index = 0; Index < sizeof(RawDumpTrailerSignature); ++Index) {
    Read.Signature[Index] = Trailer[Index];
  }
  Read.Version = static_cast<UINT32>(LoadLe(Trailer + 8, 4));
  Read.DescriptorCount = static_cast<UINT32>(LoadLe(Trailer + 12, 4));
  Read.DumpSize = LoadLe(Trailer + 16, 8);
  Read.ImageCrc32 = static_cast<UINT32>(LoadLe(Trailer + 24, 4));
  Read.DescriptorSize = static_cast<UINT32>(LoadLe(Trailer + 28, 4));
  Read.TrailerSize = LoadLe(Trailer + 32, 8);
  Read.Reserved = static_cast<UINT32>(LoadLe(Trailer + 40, 4));
  Read.TrailerCrc32 = static_cast<UINT32>(LoadLe(Trailer + 44, 4));
  if (Read.Version != RawDumpTrailerVersion) {
    return RawDumpTrailerVerdict::UnknownVersion;
  }
  if (Read.DescriptorSize != RawDumpTrailerDescriptorSize ||
      Read.TrailerSize != RawDumpTrailerSizeFor(Read.DescriptorCount)) {
    return RawDumpTrailerVerdict::Corrupt;
  }
  if (Read.TrailerSize > TrailerLength) {
    return RawDumpTrailerVerdict::CutShort;
  }
  if (RawDumpTrailerCrc32(Trailer, Read.TrailerSize) != Read.TrailerCrc32) {
    return RawDumpTrailerVerdict::Corrupt;
  }
  // The header's DumpSize at 36, its SectionCount at 52.
  if (ImageLength < 56 || ImageLength != 56 + 64 * LoadLe(Image + 52, 4) ||
      LoadLe(Image + 36, 8) != Read.DumpSize ||
      RawDumpCrc32Finish(RawDumpCrc32Update(RawDumpCrc32Start, Image, ImageLength)) !=
          Read.ImageCrc32) {
    return RawDumpTrailerVerdict::OtherImage;
  }
  *Fields = Read;
  return RawDumpTrailerVerdict::Valid;
}

// Descriptor Index (below DescriptorCount) of a trailer found Valid.
inline RawDumpTrailerDescriptor RawDumpTrailerDescriptorAt(const UINT8 *Trailer, UINT32 Index) {
  using raw_dump_trailer_detail::LoadLe;
  const UINT8 *Bytes =
      Trailer + RawDumpTrailerFixedSize + static_cast<UINT64>(Index) * RawDumpTrailerDescriptorSize;
  RawDumpTrailerDescriptor Descriptor = {};
  Descriptor.Type = static_cast<UINT32>(LoadLe(Bytes, 4));
  Descriptor.Reserved = static_cast<UINT32>(LoadLe(Bytes + 4, 4));
  Descriptor.PhysicalStart = LoadLe(Bytes + 8, 8);
  Descriptor.NumberOfPages = LoadLe(Bytes + 16, 8);
  Descriptor.Attribute = LoadLe(Bytes + 24, 8);
  return Descriptor;
}
