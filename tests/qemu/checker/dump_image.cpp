/*
 * Reads a raw dump's header and section table from a partition and rejects the image at the first
 * broken rule. ReadDumpImage checks the header before it uses the section count, then walks the
 * table while a running offset tells each section where its data must start. That offset ends as
 * the size the header must state. The helpers report a problem as text and success as an empty
 * string. The sections' data is not read here, just the descriptions of it.
 */
#include "tests/qemu/checker/dump_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace {

bool AllZero(const std::uint8_t *Bytes, std::size_t Count) {
  return std::all_of(Bytes, Bytes + Count, [](std::uint8_t Byte) { return Byte == 0; });
}

// The bytes after the name must all be zero, so a longer name with the same beginning does not
// match. Name must fit the field, or the remaining length would wrap around.
bool NameIs(const RawDumpSection &Section, const char *Name) {
  const std::size_t Length = std::strlen(Name);
  return std::memcmp(Section.Name, Name, Length) == 0 &&
         AllZero(reinterpret_cast<const std::uint8_t *>(Section.Name) + Length,
                 RawDumpSectionNameSize - Length);
}

// SectionCount and DumpSize are left to ReadDumpImage, as they can be judged only against the
// section table.
std::string CheckHeader(const RawDumpHeader &Header) {
  if (std::memcmp(Header.Signature, RawDumpSignature, sizeof(RawDumpSignature)) != 0) {
    return "offset 0x0: Signature is not \"Raw_Dmp!\"";
  }
  if (Header.Version != RawDumpVersion) {
    return fmt::format("offset 0x8: Version {:#x}, not {:#x}", Unpacked(Header.Version),
                       RawDumpVersion);
  }
  if (Header.Flags != RawDumpHeaderFlags) {
    return fmt::format("offset 0xc: Flags {}, not 1", Unpacked(Header.Flags));
  }
  if (Header.Reserved1 != 0 || Header.Reserved2 != 0) {
    return "offset 0x18: Reserved1 or Reserved2 is not 0";
  }
  if (Header.Mode != RawDumpMode) {
    return fmt::format("offset 0x20: Mode {}, not 1", Unpacked(Header.Mode));
  }
  return {};
}

// At is the place of the table entry and serves the messages; DataOffset is where the previous
// section's data ended. Demanding equality rules out gaps, overlaps and reordered data.
std::string CheckSection(const RawDumpSection &Section, std::uint64_t At, std::uint64_t DataOffset,
                         bool Last) {
  if (Section.Flags != RawDumpSectionFlags || Section.Version != RawDumpSectionVersion) {
    return fmt::format("section at offset {:#x}: Flags {} Version {:#x}", At,
                       Unpacked(Section.Flags), Unpacked(Section.Version));
  }
  if (Section.Offset != DataOffset) {
    return fmt::format("section at offset {:#x}: Offset {:#x}, its data should start at {:#x}", At,
                       Unpacked(Section.Offset), DataOffset);
  }
  if (Section.Type == RawDumpSectionTypeMemoryRange) {
    if (!NameIs(Section, RawDumpMemoryRangeName) ||
        !AllZero(Section.MemoryRange.Reserved, sizeof(Section.MemoryRange.Reserved))) {
      return fmt::format(
          "section at offset {:#x}: memory range with a wrong name or reserved bytes", At);
    }
    if (Section.Size % RawDumpPageSize != 0 || Section.MemoryRange.Base % RawDumpPageSize != 0) {
      return fmt::format("section at offset {:#x}: range {:#x}+{:#x} is not whole pages", At,
                         Unpacked(Section.MemoryRange.Base), Unpacked(Section.Size));
    }
    return {};
  }
  if (Section.Type == RawDumpSectionTypeProcessorContext) {
    const RawDumpProcessorContextFields &Context = Section.ProcessorContext;
    // As just the last entry may be a context, an image can hold at most one, and the memory
    // ranges come before it.
    if (!Last) {
      return fmt::format("section at offset {:#x}: processor context is not the last section", At);
    }
    if (!NameIs(Section, RawDumpProcessorContextName) ||
        Context.ArchitectureCode != RawDumpArchitectureAmd64 ||
        !AllZero(Context.Reserved, sizeof(Context.Reserved))) {
      return fmt::format(
          "section at offset {:#x}: processor context with a wrong name, "
          "architecture or reserved bytes",
          At);
    }
    // The count is widened to 64 bits first, so a large count cannot wrap in the product and match
    // a small Size.
    if (Section.Size != std::uint64_t{Context.ContextCount} * RawDumpContextRecordSize) {
      return fmt::format("section at offset {:#x}: Size {:#x} for {} context records", At,
                         Unpacked(Section.Size), Unpacked(Context.ContextCount));
    }
    return {};
  }
  return fmt::format("section at offset {:#x}: Type {}", At, Unpacked(Section.Type));
}

}  // namespace

std::variant<DumpImage, std::string> ReadDumpImage(PartitionFile &Partition) {
  DumpImage Image;
  auto Header = Partition.ReadStruct<RawDumpHeader>(0);
  if (!Header) {
    return std::string("offset 0x0: the partition is too short for a header");
  }
  Image.Header = *Header;
  if (std::string Error = CheckHeader(Image.Header); !Error.empty()) {
    return Error;
  }
  const std::uint32_t Count = Image.Header.SectionCount;
  // Data begins after the whole table, so the first offset depends on the number of sections. With
  // a count of 0 the loop is skipped and DumpSize must equal this value.
  std::uint64_t DataOffset = RawDumpFirstDataOffset(Count);
  for (std::uint32_t Index = 0; Index < Count; ++Index) {
    const std::uint64_t At = RawDumpHeaderSize + RawDumpSectionSize * Index;
    auto Section = Partition.ReadStruct<RawDumpSection>(At);
    if (!Section) {
      return fmt::format("section {} at offset {:#x}: beyond the partition's end", Index, At);
    }
    if (std::string Error = CheckSection(*Section, At, DataOffset, Index + 1 == Count);
        !Error.empty()) {
      return Error;
    }
    // Say the data starts at 0x200 and two sections hold 0x1000 and 0x3000 bytes: the second must
    // give Offset 0x1200, and DumpSize must be 0x4200.
    DataOffset += Section->Size;
    Image.Sections.push_back(*Section);
  }
  if (Image.Header.DumpSize != DataOffset) {
    return fmt::format("offset 0x24: DumpSize {:#x}, the sections end at {:#x}",
                       Unpacked(Image.Header.DumpSize), DataOffset);
  }
  // DataOffset equals DumpSize by now. An image that fills the partition to its last byte passes.
  if (DataOffset > Partition.Size()) {
    return fmt::format("offset 0x24: DumpSize {:#x} exceeds the partition's {:#x} bytes",
                       DataOffset, Partition.Size());
  }
  return Image;
}

// The result points into Image.Sections, so it is valid only while that vector lives unchanged. A
// span that crosses from one section into the next gives null, even if their addresses adjoin.
const RawDumpSection *FindMemoryRange(const DumpImage &Image, std::uint64_t Address,
                                      std::uint64_t Count) {
  for (const RawDumpSection &Section : Image.Sections) {
    const std::uint64_t Base = Section.MemoryRange.Base;
    // Subtracting instead of adding Address and Count keeps a span near the top of the address
    // space from wrapping. For Base 0x1000 and Size 0x2000, Address 0x2000 leaves 0x1000 bytes: a
    // Count of 0x1000 fits, 0x1001 does not.
    if (Section.Type == RawDumpSectionTypeMemoryRange && Address >= Base &&
        Address - Base <= Section.Size && Count <= Section.Size - (Address - Base)) {
      return &Section;
    }
  }
  return nullptr;
}
