#include "tools/rawdump/commands/dump_boot_map_file.h"

#include <cstring>

#include "format/raw_dump_format.h"
#include "format/raw_dump_trailer.h"

std::vector<uint8_t> DumpBootMapBytes(const DumpImage &Image, const ByteView &View) {
  const DumpBootTrailerRead Read = ReadDumpBootTrailer(Image, View);
  if (!Read.Trailer) {
    return {};
  }
  const uint64_t Records = RawDumpFirstDataOffset(Image.Header->SectionCount);
  std::vector<uint8_t> Bytes(Records + Read.Trailer->Size);
  View.ReadInto(0, std::span(Bytes).first(Records));
  View.ReadInto(Read.Trailer->Offset, std::span(Bytes).subspan(Records));
  return Bytes;
}

std::optional<std::vector<DumpBootDescriptor>> ReadDumpBootMapFile(const ByteView &View) {
  const auto Header = View.ReadAt<RawDumpHeader>(0);
  if (!Header || std::memcmp(Header->Signature, RawDumpSignature, sizeof(RawDumpSignature)) != 0) {
    return std::nullopt;
  }
  // Every size is checked against the file before it is read.
  const uint64_t Records = RawDumpFirstDataOffset(Header->SectionCount);
  if (!View.Contains(0, Records + RawDumpTrailerFixedSize)) {
    return std::nullopt;
  }
  const uint64_t TrailerBytes = View.Size() - Records;
  const uint64_t Largest = RawDumpTrailerSizeFor(MaxDumpBootDescriptors);
  if (TrailerBytes > Largest) {
    return std::nullopt;
  }
  std::vector<uint8_t> Image(Records), Trailer(TrailerBytes);
  View.ReadInto(0, Image);
  View.ReadInto(Records, Trailer);
  RawDumpTrailer Fields{};
  if (CheckRawDumpTrailer(Image.data(), Image.size(), Trailer.data(), Trailer.size(), &Fields) !=
      RawDumpTrailerVerdict::Valid) {
    return std::nullopt;
  }
  std::vector<DumpBootDescriptor> Descriptors;
  Descriptors.reserve(Fields.DescriptorCount);
  for (uint32_t Index = 0; Index < Fields.DescriptorCount; ++Index) {
    const RawDumpTrailerDescriptor Descriptor = RawDumpTrailerDescriptorAt(Trailer.data(), Index);
    Descriptors.push_back({Descriptor.Type, Descriptor.PhysicalStart, Descriptor.NumberOfPages,
                           Descriptor.Attribute});
  }
  return Descriptors;
}
