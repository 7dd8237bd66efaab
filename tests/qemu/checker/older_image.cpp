#include "tests/qemu/checker/older_image.h"

#include <cstring>

#include "format/raw_dump_format.h"
#include "format/raw_dump_records.h"
#include "tests/qemu/efi/known_bytes.h"

namespace {

constexpr std::uint64_t OlderRangeBase = 0x100000;

template <typename T>
void Put(std::vector<std::uint8_t> &Image, std::uint64_t Offset, const T &Value) {
  std::memcpy(Image.data() + Offset, &Value, sizeof(T));
}

}  // namespace

std::vector<std::uint8_t> MakeOlderImage() {
  constexpr std::uint32_t Sections = 2;
  const std::uint64_t RangeOffset = RawDumpFirstDataOffset(Sections);
  const std::uint64_t ContextOffset = RangeOffset + RawDumpPageSize;
  const std::uint64_t DumpSize = ContextOffset + RawDumpContextRecordSize;
  std::vector<std::uint8_t> Image(DumpSize);

  Put(Image, 0, MakeRawDumpHeader(~known_bytes::OsData, DumpSize, Sections));
  Put(Image, RawDumpHeaderSize,
      MakeMemoryRangeRecord(RangeOffset, OlderRangeBase, RawDumpPageSize));
  Put(Image, RawDumpHeaderSize + RawDumpSectionSize, MakeProcessorContextRecord(ContextOffset, 1));

  for (std::uint64_t Word = 0; Word < known_bytes::PageWords; ++Word) {
    Put(Image, RangeOffset + Word * 8, known_bytes::PageWord(OlderRangeBase, Word));
  }
  for (std::uint32_t Index = 0; Index < RawDumpContextRecordSize; ++Index) {
    Image[ContextOffset + Index] = known_bytes::ContextRecordByte(7, Index);
  }
  return Image;
}
