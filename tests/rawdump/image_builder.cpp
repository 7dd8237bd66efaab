/*
 * Assembles a raw dump image in memory: chained calls queue memory ranges and processor contexts,
 * and a final pass lays out the header, the section table and the data. Table and data follow the
 * order of the calls, so ranges may be out of address order. Unless the caller supplies context
 * records, contents are computed from address or position, so a test can predict them.
 */
#include "tests/rawdump/image_builder.h"

#include "format/raw_dump_format.h"
#include "format/raw_dump_records.h"

uint8_t PatternByte(uint64_t Address) {
  return static_cast<uint8_t>((Address * 0x9E3779B1u) >> 13 ^ Address >> 12);
}

uint8_t ContextByte(uint32_t Index, uint32_t Offset) {
  // The sum wraps to eight bits; record 1, offset 2 gives 0xC0 + 7 + 6 = 0xCD.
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

std::vector<uint8_t> ImageBuilder::Build() const {
  const auto Count = static_cast<uint32_t>(Sections_.size());
  std::vector<uint8_t> Image(RawDumpFirstDataOffset(Count));
  for (uint32_t Index = 0; Index < Count; ++Index) {
    const Section &Section = Sections_[Index];
    RawDumpSection Record;
    if (Section.Type == RawDumpSectionTypeMemoryRange) {
      // Image.size() is this section's file offset only until its first byte is appended, so the
      // record is made before the loop.
      Record = MakeMemoryRangeRecord(Image.size(), Section.Base, Section.Pages * RawDumpPageSize);
      for (uint64_t Byte = 0; Byte < Record.Size; ++Byte) {
        Image.push_back(PatternByte(Section.Base + Byte));
      }
    } else {
      Record = MakeProcessorContextRecord(Image.size(), Section.ContextCount);
      for (uint32_t Context = 0; Context < Section.ContextCount; ++Context) {
        for (uint32_t Byte = 0; Byte < RawDumpContextRecordSize; ++Byte) {
          Image.push_back(Section.Records.empty()
                              ? ContextByte(Context, Byte)
                              : reinterpret_cast<const uint8_t *>(&Section.Records[Context])[Byte]);
        }
      }
    }
    // A table of Index records ends where record Index begins, so the same function gives the
    // slot's position.
    std::memcpy(Image.data() + RawDumpFirstDataOffset(Index), &Record, sizeof(Record));
  }
  // Written last because the header holds the finished image's size.
  const RawDumpHeader Header = MakeRawDumpHeader(OsData_, Image.size(), Count);
  std::memcpy(Image.data(), &Header, sizeof(Header));
  return Image;
}
