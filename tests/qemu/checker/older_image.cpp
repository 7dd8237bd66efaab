#include "tests/qemu/checker/older_image.h"

#include <cstring>

#include "crashdump/raw_dump_format.h"
#include "tests/qemu/efi/known_bytes.h"

namespace {

constexpr std::uint64_t OlderRangeBase = 0x100000;

template <typename T>
void Put(std::vector<std::uint8_t> &Image, std::uint64_t Offset, const T &Value) {
  std::memcpy(Image.data() + Offset, &Value, sizeof(T));
}

RawDumpSection MakeSection(std::uint32_t Type, std::uint64_t Offset, std::uint64_t Size,
                           const char *Name) {
  RawDumpSection Section{};
  Section.Flags = RawDumpSectionFlags;
  Section.Version = RawDumpSectionVersion;
  Section.Type = Type;
  Section.Offset = Offset;
  Section.Size = Size;
  std::memcpy(Section.Name, Name, std::strlen(Name));
  return Section;
}

}  // namespace

std::vector<std::uint8_t> MakeOlderImage() {
  constexpr std::uint32_t Sections = 2;
  const std::uint64_t RangeOffset = RawDumpFirstDataOffset(Sections);
  const std::uint64_t ContextOffset = RangeOffset + RawDumpPageSize;
  const std::uint64_t DumpSize = ContextOffset + RawDumpContextRecordSize;
  std::vector<std::uint8_t> Image(DumpSize);

  RawDumpHeader Header{};
  std::memcpy(Header.Signature, RawDumpSignature, sizeof(RawDumpSignature));
  Header.Version = RawDumpVersion;
  Header.Flags = RawDumpHeaderFlags;
  Header.OsData = ~known_bytes::OsData;
  Header.Mode = RawDumpMode;
  Header.DumpSize = DumpSize;
  Header.SectionCount = Sections;
  Put(Image, 0, Header);

  RawDumpSection Range = MakeSection(RawDumpSectionTypeMemoryRange, RangeOffset, RawDumpPageSize,
                                     RawDumpMemoryRangeName);
  Range.MemoryRange.Base = OlderRangeBase;
  Put(Image, RawDumpHeaderSize, Range);
  RawDumpSection Context = MakeSection(RawDumpSectionTypeProcessorContext, ContextOffset,
                                       RawDumpContextRecordSize, RawDumpProcessorContextName);
  Context.ProcessorContext.ArchitectureCode = RawDumpArchitectureAmd64;
  Context.ProcessorContext.ContextCount = 1;
  Put(Image, RawDumpHeaderSize + RawDumpSectionSize, Context);

  for (std::uint64_t Word = 0; Word < known_bytes::PageWords; ++Word) {
    Put(Image, RangeOffset + Word * 8, known_bytes::PageWord(OlderRangeBase, Word));
  }
  for (std::uint32_t Index = 0; Index < RawDumpContextRecordSize; ++Index) {
    Image[ContextOffset + Index] = known_bytes::ContextRecordByte(7, Index);
  }
  return Image;
}
