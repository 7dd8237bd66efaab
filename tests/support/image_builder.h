// Builds dump images from a readable description, laid out by the image's
// rules (format/): for the tests, the benchmark and the QEMU checker's older
// image. Tests break a rule by poking bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "format/x64_processor_context.h"

// The byte a test range holds at a physical address, so any read can be checked.
uint8_t PatternByte(uint64_t Address);
// The byte at Offset of context record Index.
uint8_t ContextByte(uint32_t Index, uint32_t Offset);

// What the sections' data holds, byte by byte.
struct ImageFill {
  std::function<uint8_t(uint64_t Address)> RangeByte = PatternByte;
  std::function<uint8_t(uint32_t Index, uint32_t Offset)> ContextByte = ::ContextByte;
};

class ImageBuilder {
 public:
  ImageBuilder &OsData(uint64_t Value);
  // A memory range at Base of Pages pages.
  ImageBuilder &Range(uint64_t Base, uint64_t Pages);
  // The processor-context section, last, with Count records.
  ImageBuilder &Context(uint32_t Count);
  // The processor-context section, last, holding these records.
  ImageBuilder &Context(const std::vector<X64ProcessorContext> &Records);

  // The header and the section table: the bytes before the first section's data.
  std::vector<uint8_t> Records() const;
  // Bytes of the whole image.
  uint64_t Size() const;
  // The whole image, its data as Fill says (records given to Context stay as given).
  std::vector<uint8_t> Build(const ImageFill &Fill = {}) const;

 private:
  struct Section {
    uint32_t Type;
    uint64_t Base;
    uint64_t Pages;
    uint32_t ContextCount;
    std::vector<X64ProcessorContext> Records;  // when empty, Fill's records
  };
  uint64_t OsData_ = 0;
  std::vector<Section> Sections_;
};

// Offsets of records, for tests that break them.
constexpr uint64_t SectionRecordOffset(uint32_t Index) { return 56 + 64 * uint64_t{Index}; }

template <typename T>
T Peek(const std::vector<uint8_t> &Bytes, uint64_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

template <typename T>
void Poke(std::vector<uint8_t> &Bytes, uint64_t Offset, T Value) {
  std::memcpy(Bytes.data() + Offset, &Value, sizeof(T));
}
