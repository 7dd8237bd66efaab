/*
 * Builds a one-range image in memory from the same formulas the probe uses for its words and
 * contexts, but with inverted OS data, so that field cannot equal known_bytes::OsData.
 */
#include "tests/qemu/checker/older_image.h"

#include "tests/qemu/efi/common/known_bytes.h"
#include "tests/support/image_builder.h"

namespace {

constexpr std::uint64_t OlderRangeBase = 0x100000;

}  // namespace

std::vector<std::uint8_t> MakeOlderImage() {
  ImageFill Fill;
  // The probe's known words, little-endian, in the range's one page.
  Fill.RangeByte = [](std::uint64_t Address) {
    const std::uint64_t Offset = Address - OlderRangeBase;
    // Address 0x10000B has Offset 11, so it takes word 1 shifted right by 24 bits, its fourth
    // byte.
    return static_cast<std::uint8_t>(known_bytes::PageWord(OlderRangeBase, Offset / 8) >>
                                     (Offset % 8 * 8));
  };
  Fill.ContextByte = [](std::uint32_t, std::uint32_t Offset) {
    // Record number 7 makes every byte differ from what the formula gives for record 0.
    return known_bytes::ContextRecordByte(7, Offset);
  };
  return ImageBuilder()
      .OsData(~known_bytes::OsData)
      .Range(OlderRangeBase, 1)
      .Context(1)
      .Build(Fill);
}
