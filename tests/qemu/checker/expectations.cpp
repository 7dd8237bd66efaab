#include "tests/qemu/checker/expectations.h"

#include <fmt/format.h>

#include <algorithm>

#include "tests/qemu/efi/known_bytes.h"

namespace {

std::string CheckContext(PartitionFile &Partition, const DumpImage &Image, std::uint32_t Records) {
  if (Image.Sections.empty() || Image.Sections.back().Type != RawDumpSectionTypeProcessorContext) {
    return "no processor context section";
  }
  const RawDumpSection &Context = Image.Sections.back();
  if (Context.ProcessorContext.ContextCount != Records) {
    return fmt::format("processor context holds {} records, {} were left",
                       Unpacked(Context.ProcessorContext.ContextCount), Records);
  }
  auto Bytes = Partition.ReadAt(Context.Offset, Context.Size);
  if (!Bytes) {
    return fmt::format("processor context data at {:#x} cannot be read", Unpacked(Context.Offset));
  }
  for (std::uint32_t Record = 0; Record < Records; ++Record) {
    for (std::uint32_t Index = 0; Index < RawDumpContextRecordSize; ++Index) {
      const std::uint8_t Got = (*Bytes)[std::size_t{Record} * RawDumpContextRecordSize + Index];
      if (Got != known_bytes::ContextRecordByte(Record, Index)) {
        return fmt::format("context record {} byte {} is {:#04x}, {:#04x} was left", Record, Index,
                           Got, known_bytes::ContextRecordByte(Record, Index));
      }
    }
  }
  return {};
}

std::string CheckKnownPage(PartitionFile &Partition, const DumpImage &Image,
                           std::uint64_t Address) {
  const RawDumpSection *Range = FindMemoryRange(Image, Address, RawDumpPageSize);
  if (Range == nullptr) {
    return fmt::format("no memory range holds the page at {:#x}", Address);
  }
  const std::uint64_t Offset = Range->Offset + (Address - Range->MemoryRange.Base);
  auto Bytes = Partition.ReadAt(Offset, RawDumpPageSize);
  if (!Bytes) {
    return fmt::format("the page at {:#x} (image offset {:#x}) cannot be read", Address, Offset);
  }
  for (std::uint64_t Word = 0; Word < known_bytes::PageWords; ++Word) {
    std::uint64_t Got = 0;
    std::copy_n(Bytes->begin() + static_cast<std::ptrdiff_t>(Word * 8), 8,
                reinterpret_cast<std::uint8_t *>(&Got));
    if (Got != known_bytes::PageWord(Address, Word)) {
      return fmt::format("the page at {:#x} (image offset {:#x}) differs at byte {}", Address,
                         Offset, Word * 8);
    }
  }
  return {};
}

}  // namespace

std::string CheckExpectations(PartitionFile &Partition, const DumpImage &Image,
                              const DumpExpectations &Expected) {
  if (Expected.OsData && Image.Header.OsData != known_bytes::OsData) {
    return fmt::format("OsData {:#x}, {:#x} was left", Unpacked(Image.Header.OsData),
                       known_bytes::OsData);
  }
  if (Expected.ContextRecords >= 0) {
    if (std::string Error =
            CheckContext(Partition, Image, static_cast<std::uint32_t>(Expected.ContextRecords));
        !Error.empty()) {
      return Error;
    }
  }
  if (Expected.ContextCount >= 0) {
    const bool Present =
        !Image.Sections.empty() && Image.Sections.back().Type == RawDumpSectionTypeProcessorContext;
    if (!Present || Image.Sections.back().ProcessorContext.ContextCount != Expected.ContextCount) {
      return fmt::format("the processor context does not hold {} records", Expected.ContextCount);
    }
  }
  for (std::uint64_t Address : Expected.KnownPages) {
    if (std::string Error = CheckKnownPage(Partition, Image, Address); !Error.empty()) {
      return Error;
    }
  }
  if (Expected.FirstRangeAtZero &&
      (Image.Sections.empty() || Image.Sections.front().Type != RawDumpSectionTypeMemoryRange ||
       Image.Sections.front().MemoryRange.Base != 0)) {
    return "the first section is not a memory range at physical address 0";
  }
  if (Expected.RangeLargerThan != 0 &&
      std::none_of(Image.Sections.begin(), Image.Sections.end(), [&](const RawDumpSection &S) {
        return S.Type == RawDumpSectionTypeMemoryRange && S.Size > Expected.RangeLargerThan;
      })) {
    return fmt::format("no memory range is larger than {:#x} bytes", Expected.RangeLargerThan);
  }
  if (Expected.MemoryBytes != 0) {
    std::uint64_t Total = 0;
    for (const RawDumpSection &Section : Image.Sections) {
      Total += Section.Type == RawDumpSectionTypeMemoryRange ? Unpacked(Section.Size) : 0;
    }
    if (Total != Expected.MemoryBytes) {
      return fmt::format("the memory ranges hold {:#x} bytes, the memory map {:#x}", Total,
                         Expected.MemoryBytes);
    }
  }
  return {};
}
