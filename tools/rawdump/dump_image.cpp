/*
 * Checks a raw dump's header and section table against the layout and copies their fields out.
 * ReadDumpImage runs a Verifier that fills the result as it goes, so what was read before a broken
 * rule stays available beside the problem. The order of the checks carries weight: the header's
 * bounds are what allow the records to be read without further tests. Section data must follow the
 * table without gaps, so the end of each section is the offset expected of the next, and the last
 * end must be DumpSize.
 */
#include "tools/rawdump/dump_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint64_t NameOffset = offsetof(RawDumpSection, Name);

// Pads with NULs to the full field size so that it compares with NameOf byte for byte. Name must
// not be longer than the field, or the copy would overrun the string.
std::string ExpectedName(const char *Name) {
  std::string Bytes(RawDumpSectionNameSize, '\0');
  std::memcpy(Bytes.data(), Name, std::strlen(Name));
  return Bytes;
}

// The length is given because a name that fills the field has no terminating NUL. The padding is
// kept, as CheckName compares it too.
std::string NameOf(const RawDumpSection &Record) {
  return std::string(Record.Name, RawDumpSectionNameSize);
}

template <size_t N>
bool AllZero(const UINT8 (&Bytes)[N]) {
  return std::all_of(std::begin(Bytes), std::end(Bytes), [](UINT8 Byte) { return Byte == 0; });
}

// Walks the table; each check returns the first broken rule of its part.
class Verifier {
 public:
  Verifier(const ByteView &Image, DumpImage &Result) : Image_(Image), Result_(Result) {}

  std::optional<std::string> Run() {
    RawDumpHeader Header{};
    // A short input is read only as far as it goes, and the rest of Header stays zero. Without the
    // whole signature it counts as no dump; with the signature but not the whole header it is
    // reported as cut short.
    const uint64_t Available = std::min<uint64_t>(Image_.Size(), sizeof(Header));
    Image_.ReadInto(0, {reinterpret_cast<uint8_t *>(&Header), Available});
    if (Available < sizeof(Header.Signature) ||
        std::memcmp(Header.Signature, RawDumpSignature, sizeof(RawDumpSignature)) != 0) {
      return NoCompleteDumpMessage;
    }
    if (Available < sizeof(Header)) {
      return fmt::format("header at offset 0x0: cut short: the input holds {} of its {} bytes",
                         Available, sizeof(Header));
    }
    // Stored before its fields are checked, so a caller can still show the header of a broken
    // image.
    Result_.Header =
        DumpHeader{Header.Version, Header.Flags,    Header.OsData,    Header.Reserved1,
                   Header.Mode,    Header.DumpSize, Header.Reserved2, Header.SectionCount};
    if (auto Problem = CheckHeader(*Result_.Header)) {
      return Problem;
    }
    const DumpHeader &Fields = *Result_.Header;
    uint64_t Expected = RawDumpFirstDataOffset(Fields.SectionCount);
    for (uint32_t Index = 0; Index < Fields.SectionCount; ++Index) {
      DumpSection Section{};
      if (auto Problem = CheckSection(Fields, Index, Expected, Section)) {
        return Problem;
      }
      // Cannot wrap, as CheckSection has held the sum to DumpSize. A section at 0x5000 of Size
      // 0x2000 makes the next one start at 0x7000.
      Expected = Section.Offset + Section.Size;
      Result_.Sections.push_back(std::move(Section));
    }
    // The checks so far keep Expected within DumpSize, so a mismatch here means bytes at the end
    // that belong to no section.
    if (Expected != Fields.DumpSize) {
      return fmt::format("header at offset {:#x}: DumpSize {:#x} is not where the {} ends ({:#x})",
                         offsetof(RawDumpHeader, DumpSize), Fields.DumpSize,
                         Fields.SectionCount == 0 ? "section table" : "last section's data",
                         Expected);
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> CheckHeader(const DumpHeader &Header) const {
    struct Field {
      const char *Name;
      uint64_t Offset;
      uint64_t Value;
      uint64_t Expected;
    };
    // The order here decides which field is reported when several are wrong. OsData is not listed:
    // any value passes.
    const Field Fields[] = {
        {"Version", offsetof(RawDumpHeader, Version), Header.Version, RawDumpVersion},
        {"Flags", offsetof(RawDumpHeader, Flags), Header.Flags, RawDumpHeaderFlags},
        {"Reserved1", offsetof(RawDumpHeader, Reserved1), Header.Reserved1, 0},
        {"Mode", offsetof(RawDumpHeader, Mode), Header.Mode, RawDumpMode},
        {"Reserved2", offsetof(RawDumpHeader, Reserved2), Header.Reserved2, 0},
    };
    for (const Field &Field : Fields) {
      if (Field.Value != Field.Expected) {
        return fmt::format("header at offset {:#x}: {} is {:#x}, expected {:#x}", Field.Offset,
                           Field.Name, Field.Value, Field.Expected);
      }
    }
    // A dump smaller than its partition is normal, so only a larger DumpSize is refused.
    if (Header.DumpSize > Image_.Size()) {
      return fmt::format(
          "header at offset {:#x}: DumpSize {:#x} is more than the partition's {:#x} bytes: the "
          "image was cut short or does not fit",
          offsetof(RawDumpHeader, DumpSize), Header.DumpSize, Image_.Size());
    }
    // This bounds SectionCount before any record is read, so a wild count cannot lead the walk
    // past the dump.
    const uint64_t TableEnd = RawDumpFirstDataOffset(Header.SectionCount);
    if (TableEnd > Header.DumpSize) {
      return fmt::format(
          "header at offset {:#x}: SectionCount {} puts the section table's end at {:#x}, past "
          "DumpSize {:#x}",
          offsetof(RawDumpHeader, SectionCount), Header.SectionCount, TableEnd, Header.DumpSize);
    }
    return std::nullopt;
  }

  // The header's checks put the whole table inside DumpSize, and DumpSize inside the input.
  std::optional<std::string> CheckSection(const DumpHeader &Header, uint32_t Index,
                                          uint64_t Expected, DumpSection &Section) const {
    // The end of a table with Index records is also where record number Index starts.
    const uint64_t At = RawDumpFirstDataOffset(Index);
    const RawDumpSection Record = *Image_.ReadAt<RawDumpSection>(At);
    const auto Where = fmt::format("section {} at offset {:#x}", Index, At);
    // Copied to locals because fmt takes its arguments by reference, which cannot bind to a field
    // of a packed record.
    const uint32_t Flags = Record.Flags;
    const uint32_t Version = Record.Version;
    // The three zeros are Base, ArchitectureCode and ContextCount, filled in below once Type tells
    // which of them the record has.
    Section = {Index, At, Record.Type, Record.Offset, Record.Size, 0, 0, 0, NameOf(Record)};

    if (Flags != RawDumpSectionFlags) {
      return fmt::format("{}: Flags is {:#x}, expected {:#x}", Where, Flags, RawDumpSectionFlags);
    }
    if (Version != RawDumpSectionVersion) {
      return fmt::format("{}: Version is {:#x}, expected {:#x}", Where, Version,
                         RawDumpSectionVersion);
    }
    if (Section.Type != RawDumpSectionTypeMemoryRange &&
        Section.Type != RawDumpSectionTypeProcessorContext) {
      return fmt::format("{}: Type is {}, expected 1 (memory range) or 2 (processor context)",
                         Where, Section.Type);
    }
    if (Section.Offset != Expected) {
      return fmt::format("{}: Offset is {:#x}, expected {:#x}, where the {} ends", Where,
                         Section.Offset, Expected,
                         Index == 0 ? "section table" : "previous section's data");
    }
    // Offset equals Expected by now, which is at most DumpSize, so the subtraction cannot wrap.
    // Adding Offset and Size could, with a huge Size.
    if (Section.Size > Header.DumpSize - Section.Offset) {
      return fmt::format("{}: Size {:#x} from Offset {:#x} runs past DumpSize {:#x}", Where,
                         Section.Size, Section.Offset, Header.DumpSize);
    }
    if (Section.IsMemoryRange()) {
      Section.Base = Record.MemoryRange.Base;
      return CheckMemoryRange(Record, Section, Where);
    }
    Section.ArchitectureCode = Record.ProcessorContext.ArchitectureCode;
    Section.ContextCount = Record.ProcessorContext.ContextCount;
    // This also limits an image to one processor context, and DumpImage::Context relies on it by
    // looking only at the last section.
    if (Index + 1 != Header.SectionCount) {
      return fmt::format("{}: a processor-context section must be the last of the {}", Where,
                         Header.SectionCount);
    }
    return CheckProcessorContext(Record, Section, Where);
  }

  static std::optional<std::string> CheckMemoryRange(const RawDumpSection &Record,
                                                     const DumpSection &Section,
                                                     const std::string &Where) {
    if (Section.Size % RawDumpPageSize != 0) {
      return fmt::format("{}: Size {:#x} is not a whole number of {}-byte pages", Where,
                         Section.Size, RawDumpPageSize);
    }
    // Compares the last byte, not the end: Base 0xfffffffffffff000 with Size 0x1000 ends exactly
    // at the top and passes, while Size 0x2000 fails. Size 0 is left out because Size - 1 would
    // wrap and refuse any Base but 0.
    if (Section.Size != 0 && Section.Base > UINT64_MAX - (Section.Size - 1)) {
      return fmt::format("{}: Base {:#x} with Size {:#x} runs past the top of the address space",
                         Where, Section.Base, Section.Size);
    }
    if (!AllZero(Record.MemoryRange.Reserved)) {
      return fmt::format("{}: bytes {}-{} must be zero in a memory-range record", Where,
                         offsetof(RawDumpSection, MemoryRange.Reserved), NameOffset - 1);
    }
    return CheckName(Record, RawDumpMemoryRangeName, Where);
  }

  static std::optional<std::string> CheckProcessorContext(const RawDumpSection &Record,
                                                          const DumpSection &Section,
                                                          const std::string &Where) {
    if (Section.ArchitectureCode != RawDumpArchitectureAmd64) {
      return fmt::format("{}: ArchitectureCode is {}, expected {}", Where, Section.ArchitectureCode,
                         RawDumpArchitectureAmd64);
    }
    if (!AllZero(Record.ProcessorContext.Reserved)) {
      return fmt::format("{}: bytes {}-{} must be zero in a processor-context record", Where,
                         offsetof(RawDumpSection, ProcessorContext.Reserved), NameOffset - 1);
    }
    if (auto Problem = CheckName(Record, RawDumpProcessorContextName, Where)) {
      return Problem;
    }
    // Widened before the multiplication, so a large ContextCount cannot wrap in 32 bits and match
    // a small Size.
    const uint64_t Expected = uint64_t{Section.ContextCount} * RawDumpContextRecordSize;
    if (Section.Size != Expected) {
      return fmt::format("{}: Size {:#x} is not ContextCount {} x {} = {:#x}", Where, Section.Size,
                         Section.ContextCount, RawDumpContextRecordSize, Expected);
    }
    return std::nullopt;
  }

  static std::optional<std::string> CheckName(const RawDumpSection &Record, const char *Name,
                                              const std::string &Where) {
    // The whole field is compared, so stray bytes after the name's first NUL break the rule too.
    if (NameOf(Record) != ExpectedName(Name)) {
      return fmt::format("{}: Name is \"{}\", expected \"{}\" padded with NUL bytes", Where,
                         PrintableName(NameOf(Record)), Name);
    }
    return std::nullopt;
  }

  const ByteView &Image_;
  DumpImage &Result_;
};

}  // namespace

// Null means no context among the sections read. In a broken image the table may still list one
// that the walk did not reach.
const DumpSection *DumpImage::Context() const {
  if (Sections.empty() || Sections.back().IsMemoryRange()) {
    return nullptr;
  }
  return &Sections.back();
}

uint64_t DumpImage::MemoryRangeCount() const {
  return std::count_if(Sections.begin(), Sections.end(),
                       [](const DumpSection &Section) { return Section.IsMemoryRange(); });
}

// Processor-context data is not counted. The sum cannot overflow, since the sections lie one after
// another within DumpSize.
uint64_t DumpImage::MemoryBytes() const {
  uint64_t Bytes = 0;
  for (const DumpSection &Section : Sections) {
    Bytes += Section.IsMemoryRange() ? Section.Size : 0;
  }
  return Bytes;
}

DumpImage ReadDumpImage(const ByteView &Image) {
  DumpImage Result;
  // Run writes Header and Sections straight into Result and returns only the problem, which is
  // empty when every rule held.
  Result.Problem = Verifier(Image, Result).Run();
  return Result;
}

// For an empty or all-NUL name find_last_not_of returns npos, and npos + 1 is 0, so the result is
// empty. A NUL between other characters is kept and shown as an escape.
std::string PrintableName(std::string_view Name) {
  // Trailing NUL padding is the norm; anything else shows.
  Name = Name.substr(0, Name.find_last_not_of('\0') + 1);
  std::string Text;
  for (unsigned char Char : Name) {
    // Quotes and backslashes are escaped as well, so a name printed between quotes cannot be
    // misread: byte 0x22 comes out as \x22.
    if (Char >= 0x20 && Char < 0x7F && Char != '"' && Char != '\\') {
      Text += static_cast<char>(Char);
    } else {
      Text += fmt::format("\\x{:02x}", Char);
    }
  }
  return Text;
}
