#include "tests/rawdump/image_builder.h"

#include "crashdump/raw_dump_format.h"

uint8_t PatternByte(uint64_t Address) {
  return static_cast<uint8_t>((Address * 0x9E3779B1u) >> 13 ^ Address >> 12);
}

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

std::vector<uint8_t> ImageBuilder::Build() const {
  const auto Count = static_cast<uint32_t>(Sections_.size());
  std::vector<uint8_t> Image(RawDumpFirstDataOffset(Count));
  for (uint32_t Index = 0; Index < Count; ++Index) {
    const Section &Section = Sections_[Index];
    RawDumpSection Record{};
    Record.Flags = RawDumpSectionFlags;
    Record.Version = RawDumpSectionVersion;
    Record.Type = Section.Type;
    Record.Offset = Image.size();
    if (Section.Type == RawDumpSectionTypeMemoryRange) {
      Record.Size = Section.Pages * RawDumpPageSize;
      Record.MemoryRange.Base = Section.Base;
      std::memcpy(Record.Name, RawDumpMemoryRangeName, sizeof(RawDumpMemoryRangeName));
      for (uint64_t Byte = 0; Byte < Record.Size; ++Byte) {
        Image.push_back(PatternByte(Section.Base + Byte));
      }
    } else {
      Record.Size = uint64_t{Section.ContextCount} * RawDumpContextRecordSize;
      Record.ProcessorContext.ArchitectureCode = RawDumpArchitectureAmd64;
      Record.ProcessorContext.ContextCount = Section.ContextCount;
      std::memcpy(Record.Name, RawDumpProcessorContextName, sizeof(RawDumpProcessorContextName));
      for (uint32_t Context = 0; Context < Section.ContextCount; ++Context) {
        for (uint32_t Byte = 0; Byte < RawDumpContextRecordSize; ++Byte) {
          Image.push_back(Section.Records.empty()
                              ? ContextByte(Context, Byte)
                              : reinterpret_cast<const uint8_t *>(&Section.Records[Context])[Byte]);
        }
      }
    }
    std::memcpy(Image.data() + RawDumpFirstDataOffset(Index), &Record, sizeof(Record));
  }
  RawDumpHeader Header{};
  std::memcpy(Header.Signature, RawDumpSignature, sizeof(RawDumpSignature));
  Header.Version = RawDumpVersion;
  Header.Flags = RawDumpHeaderFlags;
  Header.OsData = OsData_;
  Header.Mode = RawDumpMode;
  Header.DumpSize = Image.size();
  Header.SectionCount = Count;
  std::memcpy(Image.data(), &Header, sizeof(Header));
  return Image;
}
