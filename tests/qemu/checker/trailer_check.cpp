/*
 * Reads the trailer that begins where the dump ends, has CheckRawDumpTrailer judge it against the
 * start of the image, then checks the memory map it carries. The map is walked twice: in stored
 * order, to pair each dumped descriptor with the next image range, and sorted by address, to find
 * overlaps. The first failure is returned as text. Summary is written only when everything passed.
 */
#include "tests/qemu/checker/trailer_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "format/raw_dump_trailer.h"

namespace {

constexpr std::uint64_t Page = 4096;

// The descriptors a dump covers: not reserved (0), memory-mapped I/O (11)
// or unaccepted (15) memory, and none that may be read-protected (0x2000).
bool Dumped(const RawDumpTrailerDescriptor &Descriptor) {
  return Descriptor.Type != 0 && Descriptor.Type != 11 && Descriptor.Type != 15 &&
         (Descriptor.Attribute & 0x2000) == 0;
}

const char *VerdictName(RawDumpTrailerVerdict Verdict) {
  switch (Verdict) {
    case RawDumpTrailerVerdict::Valid:
      return "valid";
    case RawDumpTrailerVerdict::Absent:
      return "absent";
    case RawDumpTrailerVerdict::UnknownVersion:
      return "of an unknown version";
    case RawDumpTrailerVerdict::CutShort:
      return "cut short";
    case RawDumpTrailerVerdict::Corrupt:
      return "corrupt";
    case RawDumpTrailerVerdict::OtherImage:
      return "another image's";
  }
  return "?";
}

}  // namespace

std::string CheckTrailer(const ByteView &View, const DumpImage &Image, std::string *Summary) {
  const std::uint64_t DumpSize = Image.Header->DumpSize;
  // 56 bytes plus 64 per section, so 3 sections give 248 bytes. The count is widened first so that
  // the product is computed in 64 bits.
  std::vector<std::uint8_t> ImageStart(56 + 64 * std::uint64_t{Image.Header->SectionCount});
  const auto Fixed = View.ReadAt<RawDumpTrailer>(DumpSize);
  if (!View.ReadInto(0, ImageStart) || !Fixed) {
    return fmt::format("offset {:#x}: no room for a trailer", DumpSize);
  }
  // TrailerSize has not been checked yet, so the buffer is capped at the bytes the view holds
  // after the dump. Judging a size that claims more is left to CheckRawDumpTrailer, which gets the
  // capped length.
  std::vector<std::uint8_t> Trailer(
      std::min<std::uint64_t>(Fixed->TrailerSize, View.Size() - DumpSize));
  if (!View.ReadInto(DumpSize, Trailer)) {
    return fmt::format("offset {:#x}: the trailer cannot be read", DumpSize);
  }
  RawDumpTrailer Fields = {};
  const RawDumpTrailerVerdict Verdict = CheckRawDumpTrailer(
      ImageStart.data(), ImageStart.size(), Trailer.data(), Trailer.size(), &Fields);
  if (Verdict != RawDumpTrailerVerdict::Valid) {
    return fmt::format("offset {:#x}: the trailer is {}", DumpSize, VerdictName(Verdict));
  }

  std::vector<RawDumpTrailerDescriptor> Map;
  // DescriptorCount is used only now that the verdict is Valid.
  for (std::uint32_t Index = 0; Index < Fields.DescriptorCount; ++Index) {
    Map.push_back(RawDumpTrailerDescriptorAt(Trailer.data(), Index));
  }
  // The dumped descriptors are the image's ranges, one for one, in order.
  std::size_t Range = 0;
  std::uint64_t FirmwareBytes = 0;
  for (std::size_t Index = 0; Index < Map.size(); ++Index) {
    const RawDumpTrailerDescriptor &D = Map[Index];
    // Types 0 to 15 are the ones UEFI defines here, and those from 0x70000000 up belong to OEMs
    // and OS loaders. Anything between is refused.
    if (D.Reserved != 0 || (D.Type > 15 && D.Type < 0x70000000)) {
      return fmt::format("trailer descriptor {}: type {:#x}, reserved {:#x}", Index, D.Type,
                         D.Reserved);
    }
    if (!Dumped(D)) {
      continue;
    }
    // The index is tested first, so a dumped descriptor beyond the last range is reported without
    // reading past the list. Sizes are compared in bytes: 16 pages must meet a range of 65536.
    if (Range >= Image.Ranges.size() || Image.Ranges[Range].Base != D.PhysicalStart ||
        Image.Ranges[Range].Size != D.NumberOfPages * Page) {
      return fmt::format("trailer descriptor {} ({:#x}, {:#x} pages) is not section {}", Index,
                         D.PhysicalStart, D.NumberOfPages, Range);
    }
    // Moves on only after a match, so Range is both the number of ranges matched and the index of
    // the next one.
    ++Range;
    // Loader, boot services, runtime services and ACPI memory: the firmware's.
    const bool Firmware = (D.Type >= 1 && D.Type <= 6) || D.Type == 9 || D.Type == 10;
    FirmwareBytes += Firmware ? D.NumberOfPages * Page : 0;
  }
  // Catches ranges left over at the end: with 3 ranges and 2 dumped descriptors, Range is 2 and
  // section 2 is named.
  if (Range != Image.Ranges.size()) {
    return fmt::format("section {} has no descriptor in the trailer", Range);
  }
  // No two descriptors share a page.
  std::sort(Map.begin(), Map.end(),
            [](const auto &A, const auto &B) { return A.PhysicalStart < B.PhysicalStart; });
  // In order of start address, comparing neighbours is enough to find an overlap. A descriptor at
  // 0x1000 with 2 pages ends at 0x3000, so a next start of 0x3000 passes and 0x2000 fails. The
  // sort loses the stored order, so it has to follow the walk above.
  for (std::size_t Index = 1; Index < Map.size(); ++Index) {
    const auto &Before = Map[Index - 1];
    if (Before.PhysicalStart + Before.NumberOfPages * Page > Map[Index].PhysicalStart) {
      return fmt::format("trailer descriptors at {:#x} and {:#x} overlap", Before.PhysicalStart,
                         Map[Index].PhysicalStart);
    }
  }
  *Summary =
      fmt::format("trailer: {} descriptors, {} MiB of the dump were the dump boot's firmware's",
                  Map.size(), FirmwareBytes >> 20);
  return {};
}
