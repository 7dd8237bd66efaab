#include "tests/qemu/checker/expectations.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tests/qemu/efi/common/known_bytes.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/physical_lookup.h"

namespace {

std::string CheckContext(const ByteView &View, const DumpImage &Image, std::uint32_t Records) {
  if (!Image.Context) {
    return "no processor context section";
  }
  const ContextSection &Context = *Image.Context;
  // The count must match before the bytes are compared, because the loop below indexes Records
  // whole records in a buffer of Context.Size bytes.
  if (Context.ContextCount != Records) {
    return fmt::format("processor context holds {} records, {} were left", Context.ContextCount,
                       Records);
  }
  std::vector<std::uint8_t> Bytes(Context.Size);
  if (!View.ReadInto(Context.Offset, Bytes)) {
    return fmt::format("processor context data at {:#x} cannot be read", Context.Offset);
  }
  for (std::uint32_t Record = 0; Record < Records; ++Record) {
    for (std::uint32_t Index = 0; Index < RawDumpContextRecordSize; ++Index) {
      const std::uint8_t Got = Bytes[std::size_t{Record} * RawDumpContextRecordSize + Index];
      if (Got != known_bytes::ContextRecordByte(Record, Index)) {
        return fmt::format("context record {} byte {} is {:#04x}, {:#04x} was left", Record, Index,
                           Got, known_bytes::ContextRecordByte(Record, Index));
      }
    }
  }
  return {};
}

// Looks the page up by physical address, as a reader of the dump would, so the range table is
// tested along with the bytes.
std::string CheckKnownPage(const ByteView &View, const DumpImage &Image, std::uint64_t Address) {
  std::vector<ImagePiece> Pieces;
  try {
    Pieces = LocatePhysical(Image, Address, RawDumpPageSize);
  } catch (const RawdumpError &Error) {
    // Caught here so that an address the image cannot supply becomes an ordinary miss that names
    // the page.
    return fmt::format("the page at {:#x}: {}", Address, Error.what());
  }
  std::vector<std::uint8_t> Bytes;
  // One page may come back in several pieces; joined in order, they form the page again.
  for (const ImagePiece &Piece : Pieces) {
    std::vector<std::uint8_t> Part(Piece.Length);
    if (!View.ReadInto(Piece.Offset, Part)) {
      return fmt::format("the page at {:#x} (image offset {:#x}) cannot be read", Address,
                         Piece.Offset);
    }
    Bytes.insert(Bytes.end(), Part.begin(), Part.end());
  }
  // Compares 8 bytes at a time, so the reported position is the start of the differing word: word
  // 3 gives byte 24. The image offset in the message is that of the first piece.
  for (std::uint64_t Word = 0; Word < known_bytes::PageWords; ++Word) {
    std::uint64_t Got = 0;
    std::memcpy(&Got, Bytes.data() + Word * 8, sizeof(Got));
    if (Got != known_bytes::PageWord(Address, Word)) {
      return fmt::format("the page at {:#x} (image offset {:#x}) differs at byte {}", Address,
                         Pieces.front().Offset, Word * 8);
    }
  }
  return {};
}

}  // namespace

std::string CheckExpectations(const ByteView &View, const DumpImage &Image,
                              const DumpExpectations &Expected) {
  if (Expected.OsData && Image.Header->OsData != known_bytes::OsData) {
    return fmt::format("OsData {:#x}, {:#x} was left", Image.Header->OsData, known_bytes::OsData);
  }
  // Zero is a real expectation here: it asks for a context section with no records. Negative
  // values switch the check off.
  if (Expected.ContextRecords >= 0) {
    if (std::string Error =
            CheckContext(View, Image, static_cast<std::uint32_t>(Expected.ContextRecords));
        !Error.empty()) {
      return Error;
    }
  }
  // Compares just the number of records, for contexts whose bytes the scenario cannot predict. A
  // missing section is a miss even when 0 is expected.
  if (Expected.ContextCount >= 0 &&
      (!Image.Context || Image.Context->ContextCount != Expected.ContextCount)) {
    return fmt::format("the processor context does not hold {} records", Expected.ContextCount);
  }
  for (std::uint64_t Address : Expected.KnownPages) {
    if (std::string Error = CheckKnownPage(View, Image, Address); !Error.empty()) {
      return Error;
    }
  }
  // The ranges come first in the table, so section 0 is a range when there are any.
  if (Expected.FirstRangeAtZero && (Image.Ranges.empty() || Image.Ranges.front().Base != 0)) {
    return "the first section is not a memory range at physical address 0";
  }
  // The comparison is strict: a range of exactly RangeLargerThan bytes does not count.
  if (Expected.RangeLargerThan != 0 &&
      std::none_of(Image.Ranges.begin(), Image.Ranges.end(), [&](const MemoryRange &Range) {
        return Range.Size > Expected.RangeLargerThan;
      })) {
    return fmt::format("no memory range is larger than {:#x} bytes", Expected.RangeLargerThan);
  }
  if (Expected.MemoryBytes != 0 && Image.MemoryBytes() != Expected.MemoryBytes) {
    return fmt::format("the memory ranges hold {:#x} bytes, the memory map {:#x}",
                       Image.MemoryBytes(), Expected.MemoryBytes);
  }
  return {};
}
