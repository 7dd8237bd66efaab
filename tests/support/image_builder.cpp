/*
 * Collects section descriptions through chained calls and turns them into image bytes on demand.
 * Records lays out the header and the table, and Build appends the data behind them in the order
 * the sections were added, which is also the order in which Records hands out data offsets. The
 * const methods leave the builder unchanged, so one description can be built repeatedly with
 * different fills.
 */
#include "tests/support/image_builder.h"

#include "format/raw_dump_format.h"
#include "format/raw_dump_records.h"

// The shift binds tighter than the XOR, and the cast keeps the low byte. For 0x1000 the product
// shifted by 13 ends in 0xD8, and XOR with page number 1 gives 0xD9.
uint8_t PatternByte(uint64_t Address) {
  return static_cast<uint8_t>((Address * 0x9E3779B1u) >> 13 ^ Address >> 12);
}

// Sums wrap at 256; record 1, offset 2 gives 0xC0 + 7 + 6 = 0xCD.
uint8_t ContextByte(uint32_t Index, uint32_t Offset) {
  return static_cast<uint8_t>(0xC0 + Index * 7 + Offset * 3);
}

ImageBuilder &ImageBuilder::OsData(uint64_t Value) {
  OsData_ = Value;
  return *this;
}

ImageBuilder &ImageBuilder::Range(uint64_t Base, uint64_t Pages) {
  Sections_.push_back({RawDumpSectionTypeMemoryRange, Base, Pages, 0, {}});
  return *this;
}

ImageBuilder &ImageBuilder::Context(uint32_t Count) {
  Sections_.push_back({RawDumpSectionTypeProcessorContext, 0, 0, Count, {}});
  return *this;
}

ImageBuilder &ImageBuilder::Context(const std::vector<X64ProcessorContext> &Records) {
  Sections_.push_back(
      {RawDumpSectionTypeProcessorContext, 0, 0, static_cast<uint32_t>(Records.size()), Records});
  return *this;
}

std::vector<uint8_t> ImageBuilder::Records() const {
  const auto Count = static_cast<uint32_t>(Sections_.size());
  std::vector<uint8_t> Image(RawDumpFirstDataOffset(Count));
  uint64_t DataOffset = Image.size();
  for (uint32_t Index = 0; Index < Count; ++Index) {
    const Section &Section = Sections_[Index];
    const RawDumpSection Record =
        Section.Type == RawDumpSectionTypeMemoryRange
            ? MakeMemoryRangeRecord(DataOffset, Section.Base, Section.Pages * RawDumpPageSize)
            : MakeProcessorContextRecord(DataOffset, Section.ContextCount);
    // The data offset of a table with Index sections is also where record Index lies, so one
    // function serves both uses.
    std::memcpy(Image.data() + RawDumpFirstDataOffset(Index), &Record, sizeof(Record));
    DataOffset += Record.Size;
  }
  // The header comes last because DataOffset, after the loop, has grown to the size of the whole
  // image.
  const RawDumpHeader Header = MakeRawDumpHeader(OsData_, DataOffset, Count);
  std::memcpy(Image.data(), &Header, sizeof(Header));
  return Image;
}

uint64_t ImageBuilder::Size() const {
  uint64_t Size = RawDumpFirstDataOffset(static_cast<uint32_t>(Sections_.size()));
  for (const Section &Section : Sections_) {
    // A memory range has no contexts and a context section has no pages, so one of the two terms
    // is zero; Build's two loops rely on the same rule.
    Size +=
        Section.Pages * RawDumpPageSize + uint64_t{Section.ContextCount} * RawDumpContextRecordSize;
  }
  return Size;
}

std::vector<uint8_t> ImageBuilder::Build(const ImageFill &Fill) const {
  std::vector<uint8_t> Image = Records();
  Image.reserve(Size());
  for (const Section &Section : Sections_) {
    for (uint64_t Byte = 0; Byte < Section.Pages * RawDumpPageSize; ++Byte) {
      Image.push_back(Fill.RangeByte(Section.Base + Byte));
    }
    for (uint32_t Context = 0; Context < Section.ContextCount; ++Context) {
      for (uint32_t Byte = 0; Byte < RawDumpContextRecordSize; ++Byte) {
        Image.push_back(Section.Records.empty()
                            ? Fill.ContextByte(Context, Byte)
                            : reinterpret_cast<const uint8_t *>(&Section.Records[Context])[Byte]);
      }
    }
  }
  return Image;
}
