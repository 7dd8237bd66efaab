/*
 * Checks an image's layout from front to back and keeps a compact record of it. ReadDumpImage
 * hands an empty DumpImage to a Verifier, which fills it while it checks and returns the first
 * problem, if there is one. The order matters: the header's checks bound the section table, each
 * section's check relies on where the one before ended, and the overlap check needs all the
 * ranges. What was read before a problem stays in the result, so callers must look at Valid()
 * before they rely on it being complete.
 */
#include "tools/rawdump/image/dump_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

// The reserved bytes of a record end just before Name, so the messages give NameOffset - 1 as
// their last byte.
constexpr uint64_t NameOffset = offsetof(RawDumpSection, Name);

// Pads with NULs to the field's full width, so that the comparison covers the padding too. Name
// must fit in RawDumpSectionNameSize bytes.
std::string ExpectedName(const char *Name) {
  std::string Bytes(RawDumpSectionNameSize, '\0');
  std::memcpy(Bytes.data(), Name, std::strlen(Name));
  return Bytes;
}

// Copies the whole field by its size, since a Name that fills it would have no NUL at its end.
std::string NameOf(const RawDumpSection &Record) {
  return std::string(Record.Name, RawDumpSectionNameSize);
}

template <size_t N>
bool AllZero(const UINT8 (&Bytes)[N]) {
  return std::all_of(std::begin(Bytes), std::end(Bytes), [](UINT8 Byte) { return Byte == 0; });
}

// Gives an inclusive end, because Base + Size wraps to 0 for a range that reaches the top:
// 0xFFFFFFFFFFFFF000 with Size 0x1000 ends at 0xFFFFFFFFFFFFFFFF. Size must not be 0, or Size - 1
// wraps.
uint64_t LastByte(const MemoryRange &Range) { return Range.Base + (Range.Size - 1); }

// Walks the table; each check returns the first broken rule of its part.
class Verifier {
 public:
  Verifier(const ByteView &Image, DumpImage &Result) : Image_(Image), Result_(Result) {}

  std::optional<DumpProblem> Run() {
    RawDumpHeader Header{};
    const uint64_t Available = std::min<uint64_t>(Image_.Size(), sizeof(Header));
    // Reads no more than the input holds; the rest of Header stays zero, and the two length checks
    // below keep those zeros from being taken for fields.
    Image_.ReadInto(0, {reinterpret_cast<uint8_t *>(&Header), Available});
    // The signature is judged before the length, so a short input without one counts as no dump,
    // while a short input that carries one is a broken dump.
    if (Available < sizeof(Header.Signature) ||
        std::memcmp(Header.Signature, RawDumpSignature, sizeof(RawDumpSignature)) != 0) {
      return DumpProblem{NoCompleteDumpMessage, 0, true};
    }
    if (Available < sizeof(Header)) {
      return Problem(0, fmt::format("header at {}: cut short: the input holds {} of its {} bytes",
                                    At(0), Available, sizeof(Header)));
    }
    // Stored before its fields are checked, so a caller can still show the header of an image that
    // is refused.
    Result_.Header =
        DumpHeader{Header.Version, Header.Flags,    Header.OsData,    Header.Reserved1,
                   Header.Mode,    Header.DumpSize, Header.Reserved2, Header.SectionCount};
    if (auto Problem = CheckHeader(*Result_.Header)) {
      return Problem;
    }
    const DumpHeader &Fields = *Result_.Header;
    // The header's checks put the whole table inside the input, so this is bounded by its size.
    Result_.Ranges.reserve(Fields.SectionCount);
    // Expected is where the next section's data must begin. CheckSection moves it on by reference,
    // so after sections of 0x1000 and 0x2000 bytes it stands 0x3000 past the table, and that must
    // equal DumpSize.
    uint64_t Expected = RawDumpFirstDataOffset(Fields.SectionCount);
    for (uint32_t Index = 0; Index < Fields.SectionCount; ++Index) {
      if (auto Problem = CheckSection(Fields, Index, Expected)) {
        return Problem;
      }
    }
    if (Expected != Fields.DumpSize) {
      const uint64_t Field = offsetof(RawDumpHeader, DumpSize);
      return Problem(Field,
                     fmt::format("header at {}: DumpSize {:#x} is not where the {} ends ({:#x})",
                                 At(Field), Fields.DumpSize,
                                 Fields.SectionCount == 0 ? "section table" : "last section's data",
                                 Expected));
    }
    return CheckOverlaps();
  }

 private:
  std::string At(uint64_t Offset) const { return OffsetText(Image_, Offset); }

  static std::optional<DumpProblem> Problem(uint64_t Offset, std::string Message) {
    return DumpProblem{std::move(Message), Offset};
  }

  // Compares the fields that have one permitted value, then bounds the two that vary. OsData is
  // not judged. Later steps rely on the chain set up here: table end <= DumpSize <= input size.
  std::optional<DumpProblem> CheckHeader(const DumpHeader &Header) const {
    struct Field {
      const char *Name;
      uint64_t Offset;
      uint64_t Value;
      uint64_t Expected;
    };
    const Field Fields[] = {
        {"Version", offsetof(RawDumpHeader, Version), Header.Version, RawDumpVersion},
        {"Flags", offsetof(RawDumpHeader, Flags), Header.Flags, RawDumpHeaderFlags},
        {"Reserved1", offsetof(RawDumpHeader, Reserved1), Header.Reserved1, 0},
        {"Mode", offsetof(RawDumpHeader, Mode), Header.Mode, RawDumpMode},
        {"Reserved2", offsetof(RawDumpHeader, Reserved2), Header.Reserved2, 0},
    };
    for (const Field &Field : Fields) {
      if (Field.Value != Field.Expected) {
        return Problem(Field.Offset,
                       fmt::format("header at {}: {} is {:#x}, expected {:#x}", At(Field.Offset),
                                   Field.Name, Field.Value, Field.Expected));
      }
    }
    const uint64_t SizeField = offsetof(RawDumpHeader, DumpSize);
    // Only a DumpSize above the input's size is refused, as a partition is usually larger than the
    // image in it.
    if (Header.DumpSize > Image_.Size()) {
      return Problem(SizeField,
                     fmt::format("header at {}: DumpSize {:#x} is more than the partition's {:#x} "
                                 "bytes: the image was cut short or does not fit",
                                 At(SizeField), Header.DumpSize, Image_.Size()));
    }
    const uint64_t CountField = offsetof(RawDumpHeader, SectionCount);
    const uint64_t TableEnd = RawDumpFirstDataOffset(Header.SectionCount);
    if (TableEnd > Header.DumpSize) {
      return Problem(CountField,
                     fmt::format("header at {}: SectionCount {} puts the section "
                                 "table's end at {:#x}, past DumpSize {:#x}",
                                 At(CountField), Header.SectionCount, TableEnd, Header.DumpSize));
    }
    return std::nullopt;
  }

  // Checks record Index, whose data must start at Expected, keeps it and moves Expected past it.
  // The header's checks put the whole table inside DumpSize, and DumpSize inside the input.
  std::optional<DumpProblem> CheckSection(const DumpHeader &Header, uint32_t Index,
                                          uint64_t &Expected) {
    // The end of a table of Index records is also where record Index starts, so the same helper
    // gives both.
    const uint64_t At = RawDumpFirstDataOffset(Index);
    // The result is dereferenced unchecked because the header's checks have placed this record
    // inside the input.
    const RawDumpSection Record = *Image_.ReadAt<RawDumpSection>(At);
    const auto Where = fmt::format("section {} at {}", Index, this->At(At));
    auto Broken = [&](std::string Message) {
      return Problem(At, fmt::format("{}: {}", Where, Message));
    };
    // The fields are copied out of the packed record first, as fmt takes its arguments by
    // reference and a packed field cannot be bound to one.
    const uint32_t Flags = Record.Flags;
    const uint32_t Version = Record.Version;
    const uint32_t Type = Record.Type;
    const uint64_t Offset = Record.Offset;
    const uint64_t Size = Record.Size;

    if (Flags != RawDumpSectionFlags) {
      return Broken(fmt::format("Flags is {:#x}, expected {:#x}", Flags, RawDumpSectionFlags));
    }
    if (Version != RawDumpSectionVersion) {
      return Broken(
          fmt::format("Version is {:#x}, expected {:#x}", Version, RawDumpSectionVersion));
    }
    if (Type != RawDumpSectionTypeMemoryRange && Type != RawDumpSectionTypeProcessorContext) {
      return Broken(
          fmt::format("Type is {}, expected 1 (memory range) or 2 (processor context)", Type));
    }
    if (Offset != Expected) {
      return Broken(fmt::format("Offset is {:#x}, expected {:#x}, where the {} ends", Offset,
                                Expected,
                                Index == 0 ? "section table" : "previous section's data"));
    }
    // Offset equals Expected here, which never exceeds DumpSize, so the subtraction cannot wrap,
    // whereas Offset + Size could with a huge Size. With DumpSize 0x3000 and Offset 0x2000, the
    // largest Size allowed is 0x1000.
    if (Size > Header.DumpSize - Offset) {
      return Broken(fmt::format("Size {:#x} from Offset {:#x} runs past DumpSize {:#x}", Size,
                                Offset, Header.DumpSize));
    }
    if (Type == RawDumpSectionTypeMemoryRange) {
      const MemoryRange Range{Record.MemoryRange.Base, Offset, Size};
      if (auto Problem = CheckMemoryRange(Record, Range)) {
        return Broken(*Problem);
      }
      Result_.Ranges.push_back(Range);
    } else {
      const ContextSection Context{Index, Offset, Size, Record.ProcessorContext.ArchitectureCode,
                                   Record.ProcessorContext.ContextCount};
      // Being last means there is at most one such section, and that the ranges before it have no
      // gap in their numbering, which is what lets section N be Ranges[N].
      if (Index + 1 != Header.SectionCount) {
        return Broken(fmt::format("a processor-context section must be the last of the {}",
                                  Header.SectionCount));
      }
      if (auto Problem = CheckProcessorContext(Record, Context)) {
        return Broken(*Problem);
      }
      Result_.Context = Context;
    }
    // A section of size 0 leaves Expected where it was, so the next one must start at the same
    // offset.
    Expected = Offset + Size;
    return std::nullopt;
  }

  static std::optional<std::string> CheckMemoryRange(const RawDumpSection &Record,
                                                     const MemoryRange &Range) {
    if (Range.Size % RawDumpPageSize != 0) {
      return fmt::format("Size {:#x} is not a whole number of {}-byte pages", Range.Size,
                         RawDumpPageSize);
    }
    // Tests the last byte without computing it, so a range may end exactly at the top: Base
    // 0xFFFFFFFFFFFFF000 passes with Size 0x1000 and fails with 0x2000. Size 0 is excluded first
    // because Size - 1 would wrap.
    if (Range.Size != 0 && Range.Base > UINT64_MAX - (Range.Size - 1)) {
      return fmt::format("Base {:#x} with Size {:#x} runs past the top of the address space",
                         Range.Base, Range.Size);
    }
    if (!AllZero(Record.MemoryRange.Reserved)) {
      return fmt::format("bytes {}-{} must be zero in a memory-range record",
                         offsetof(RawDumpSection, MemoryRange.Reserved), NameOffset - 1);
    }
    return CheckName(Record, RawDumpMemoryRangeName);
  }

  static std::optional<std::string> CheckProcessorContext(const RawDumpSection &Record,
                                                          const ContextSection &Context) {
    // ArchitectureCode is not checked: the records are the writer's concern,
    // and another architecture's pass through unread.
    if (!AllZero(Record.ProcessorContext.Reserved)) {
      return fmt::format("bytes {}-{} must be zero in a processor-context record",
                         offsetof(RawDumpSection, ProcessorContext.Reserved), NameOffset - 1);
    }
    if (auto Problem = CheckName(Record, RawDumpProcessorContextName)) {
      return Problem;
    }
    // Widened before the multiplication, so a large ContextCount cannot wrap in 32 bits and match
    // a small Size.
    const uint64_t Expected = uint64_t{Context.ContextCount} * RawDumpContextRecordSize;
    if (Context.Size != Expected) {
      return fmt::format("Size {:#x} is not ContextCount {} x {} = {:#x}", Context.Size,
                         Context.ContextCount, RawDumpContextRecordSize, Expected);
    }
    return std::nullopt;
  }

  static std::optional<std::string> CheckName(const RawDumpSection &Record, const char *Name) {
    if (NameOf(Record) != ExpectedName(Name)) {
      return fmt::format("Name is \"{}\", expected \"{}\" padded with NUL bytes",
                         PrintableName(NameOf(Record)), Name);
    }
    return std::nullopt;
  }

  // Two ranges holding the same address would give each reader its own
  // choice of bytes; the index by address is built on the way.
  std::optional<DumpProblem> CheckOverlaps() {
    const auto &Ranges = Result_.Ranges;
    auto &ByAddress = Result_.ByAddress;
    ByAddress.reserve(std::count_if(Ranges.begin(), Ranges.end(),
                                    [](const MemoryRange &Range) { return Range.Size != 0; }));
    // Empty ranges hold no address, so they cannot overlap, and LastByte could not be asked about
    // them.
    for (uint32_t Index = 0; Index < Ranges.size(); ++Index) {
      if (Ranges[Index].Size != 0) {
        ByAddress.push_back(Index);
      }
    }
    // Equal bases are ordered by index because std::sort is not stable; the section named in an
    // overlap message is then the same on every run.
    std::sort(ByAddress.begin(), ByAddress.end(), [&](uint32_t A, uint32_t B) {
      return Ranges[A].Base != Ranges[B].Base ? Ranges[A].Base < Ranges[B].Base : A < B;
    });
    // Until the first overlap the ranges seen are disjoint, so the one before reaches highest.
    for (size_t Next = 1; Next < ByAddress.size(); ++Next) {
      const uint32_t Index = ByAddress[Next], Previous = ByAddress[Next - 1];
      const MemoryRange &Range = Ranges[Index], &Other = Ranges[Previous];
      // Touching ranges pass: after 0x1000 to 0x1FFF, a Base of 0x2000 is accepted and one of
      // 0x1800 is an overlap.
      if (Range.Base <= LastByte(Other)) {
        const uint64_t At = RawDumpFirstDataOffset(Index);
        // An image that fails must not leave an index behind. Index and Previous are copies, so
        // the message can still be built after this.
        ByAddress.clear();
        return Problem(
            At, fmt::format("section {} at {}: its range {:#x} to {:#x} overlaps section {}'s "
                            "{:#x} to {:#x} at address {:#x}",
                            Index, this->At(At), Range.Base, LastByte(Range), Previous, Other.Base,
                            LastByte(Other), Range.Base));
      }
    }
    return std::nullopt;
  }

  const ByteView &Image_;
  DumpImage &Result_;
};

}  // namespace

// Counts the memory ranges and not the processor contexts. The ranges' data lie one after another
// within DumpSize, so the sum cannot wrap.
uint64_t DumpImage::MemoryBytes() const {
  return std::accumulate(Ranges.begin(), Ranges.end(), uint64_t{0},
                         [](uint64_t Sum, const MemoryRange &Range) { return Sum + Range.Size; });
}

DumpImage ReadDumpImage(const ByteView &Image) {
  DumpImage Result;
  Result.Problem = Verifier(Image, Result).Run();
  return Result;
}

// Offset counts from the start of the view; Start() is the view's own place in the input, and
// adding it gives the position on the disk.
std::string OffsetText(const ByteView &Image, uint64_t Offset) {
  if (Image.Start() == 0) {
    return fmt::format("offset {:#x}", Offset);
  }
  return fmt::format("offset {:#x} (disk offset {:#x})", Offset, Image.Start() + Offset);
}

// For a name that is all NULs, find_last_not_of returns npos, npos + 1 is 0, and the result is
// empty.
std::string PrintableName(std::string_view Name) {
  // Trailing NUL padding is the norm; anything else shows.
  Name = Name.substr(0, Name.find_last_not_of('\0') + 1);
  std::string Text;
  for (unsigned char Char : Name) {
    // Quotes and backslashes are escaped as well, so a name cannot end the quoted text in a
    // message early or imitate an escape. Char is unsigned, so byte 0xFF shows as \xff.
    if (Char >= 0x20 && Char < 0x7F && Char != '"' && Char != '\\') {
      Text += static_cast<char>(Char);
    } else {
      Text += fmt::format("\\x{:02x}", Char);
    }
  }
  return Text;
}
