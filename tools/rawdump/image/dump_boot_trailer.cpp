/*
 * Turns the bytes that follow a valid image into the memory map they describe, or into a sentence
 * saying why there is none. ReadDumpBootTrailer starts at DumpSize and reads in stages, first the
 * fixed part, then the descriptors once their claimed size is plausible, then the image's own
 * header and section table to check the trailer against. CheckRawDumpTrailer gives the verdicts
 * and Refusal words them. ImageBytesWithTrailer repeats the whole read to learn how far a copy
 * must reach.
 */
#include "tools/rawdump/image/dump_boot_trailer.h"

#include <fmt/format.h>

#include "format/raw_dump_trailer.h"

namespace {

// Goes from the highest byte down, so the bytes 34 12 with Width 2 give 0x12, then 0x1234. Offset
// + Width must lie inside Bytes, as nothing here checks it.
uint64_t LoadLe(const std::vector<uint8_t> &Bytes, uint64_t Offset, int Width) {
  uint64_t Value = 0;
  for (int Index = Width - 1; Index >= 0; --Index) {
    Value = (Value << 8) | Bytes[Offset + Index];
  }
  return Value;
}

// Takes the numbers it quotes from the raw fixed part, so the text does not depend on what the
// checker stored in its output fields.
std::string Refusal(RawDumpTrailerVerdict Verdict, const std::string &At,
                    const std::vector<uint8_t> &Fixed, uint64_t Available) {
  switch (Verdict) {
    case RawDumpTrailerVerdict::Absent:
      return fmt::format("no trailer at {}: {}", At,
                         Available == 0 ? "the input ends with the image"
                                        : "the driver that wrote the image left none");
    case RawDumpTrailerVerdict::UnknownVersion:
      return fmt::format("the trailer at {} has version {}, which this rawdump does not know", At,
                         LoadLe(Fixed, offsetof(RawDumpTrailer, Version), 4));
    case RawDumpTrailerVerdict::CutShort:
      return fmt::format("the trailer at {} is cut short: it has {:#x} bytes, the input {:#x}", At,
                         LoadLe(Fixed, offsetof(RawDumpTrailer, TrailerSize), 8), Available);
    case RawDumpTrailerVerdict::Corrupt:
      return fmt::format(
          "the trailer at {} is corrupt: its sizes disagree or its CRC-32 does "
          "not match its bytes",
          At);
    case RawDumpTrailerVerdict::OtherImage:
      return fmt::format(
          "the trailer at {} belongs to another image (an older dump's), not "
          "to this one",
          At);
    case RawDumpTrailerVerdict::Valid:
      break;
  }
  return {};
}

}  // namespace

DumpBootTrailerRead ReadDumpBootTrailer(const DumpImage &Image, const ByteView &View) {
  const uint64_t Offset = Image.Header->DumpSize;
  const std::string At = OffsetText(View, Offset);
  // A valid image has DumpSize no larger than the view, so this cannot wrap; it is 0 when the
  // input ends with the image.
  const uint64_t Available = View.Size() - Offset;
  std::vector<uint8_t> Fixed(std::min<uint64_t>(Available, RawDumpTrailerFixedSize));
  View.ReadInto(Offset, Fixed);
  RawDumpTrailer Fields{};
  // The header and the fixed part alone settle a trailer that is absent; the
  // records and the rest are read only when a signature says there is one.
  std::vector<uint8_t> Header(RawDumpHeaderSize);
  View.ReadInto(0, Header);
  if (CheckRawDumpTrailer(Header.data(), Header.size(), Fixed.data(), Fixed.size(), &Fields) ==
      RawDumpTrailerVerdict::Absent) {
    return {std::nullopt, Refusal(RawDumpTrailerVerdict::Absent, At, Fixed, Available)};
  }
  const uint64_t Claimed = LoadLe(Fixed, offsetof(RawDumpTrailer, TrailerSize), 8);
  const uint64_t Count = LoadLe(Fixed, offsetof(RawDumpTrailer, DescriptorCount), 4);
  // Sizes that disagree are the helper's to refuse, before anything they claim is read.
  const bool SizesAgree = Claimed == RawDumpTrailerSizeFor(static_cast<uint32_t>(Count));
  // Comes before the resize below, so the count is capped at 524288 before memory is taken for the
  // descriptors. A claim larger than the input is left to the checker's verdict.
  if (SizesAgree && Count > MaxDumpBootDescriptors && Claimed <= Available) {
    return {std::nullopt,
            fmt::format("the trailer at {} claims {} descriptors, more than the {} of any "
                        "firmware's map: not read",
                        At, Count, MaxDumpBootDescriptors)};
  }
  // A trailer that reaches past the input is judged on its fixed part.
  std::vector<uint8_t> Trailer = Fixed;
  if (SizesAgree && Claimed > Fixed.size() && Claimed <= Available) {
    Trailer.resize(Claimed);
    View.ReadInto(Offset, Trailer);
  }
  // The first check saw the header alone; this one also gets the section table. The verifier has
  // already placed the table's end within DumpSize, so the read stays inside the view.
  std::vector<uint8_t> Records(RawDumpFirstDataOffset(Image.Header->SectionCount));
  View.ReadInto(0, Records);
  const RawDumpTrailerVerdict Verdict =
      CheckRawDumpTrailer(Records.data(), Records.size(), Trailer.data(), Trailer.size(), &Fields);
  if (Verdict != RawDumpTrailerVerdict::Valid) {
    return {std::nullopt, Refusal(Verdict, At, Fixed, Available)};
  }
  DumpBootTrailer Read{Offset, At, Fields.TrailerSize, {}};
  Read.Descriptors.reserve(Fields.DescriptorCount);
  for (uint32_t Index = 0; Index < Fields.DescriptorCount; ++Index) {
    const RawDumpTrailerDescriptor Descriptor = RawDumpTrailerDescriptorAt(Trailer.data(), Index);
    Read.Descriptors.push_back({Descriptor.Type, Descriptor.PhysicalStart, Descriptor.NumberOfPages,
                                Descriptor.Attribute});
  }
  return {std::move(Read), {}};
}

// A refused trailer adds nothing: DumpSize 0x5000 with an accepted trailer of 0x100 bytes gives
// 0x5100, and with a refused one 0x5000.
uint64_t ImageBytesWithTrailer(const DumpImage &Image, const ByteView &View) {
  const DumpBootTrailerRead Read = ReadDumpBootTrailer(Image, View);
  return Image.Header->DumpSize + (Read.Trailer ? Read.Trailer->Size : 0);
}
