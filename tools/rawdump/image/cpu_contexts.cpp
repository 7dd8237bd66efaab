#include "tools/rawdump/image/cpu_contexts.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/rawdump/common/rawdump_error.h"

const ContextSection *X64ContextSection(const DumpImage &Image) {
  const auto &Context = Image.Context;
  // The result points into Image and must not outlive it.
  return Context && Context->ArchitectureCode == RawDumpArchitectureAmd64 ? &*Context : nullptr;
}

X64ProcessorContext ReadX64Context(const ContextSection &Section, const ByteView &View,
                                   uint32_t Index) {
  const uint64_t Offset = Section.Offset + uint64_t{Index} * RawDumpContextRecordSize;
  const auto Record = View.ReadAt<X64ProcessorContext>(Offset);
  if (!Record) {
    throw RawdumpError(
        fmt::format("context record {} at offset {:#x} lies past the input's end", Index, Offset));
  }
  return *Record;
}

bool HoldsRegisters(const X64ProcessorContext &Record) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Record);
  return std::any_of(Bytes, Bytes + sizeof(Record), [](uint8_t Byte) { return Byte != 0; });
}

std::vector<uint32_t> RecordsWithRegisters(const DumpImage &Image, const ByteView &View) {
  std::vector<uint32_t> Indexes;
  const ContextSection *Section = X64ContextSection(Image);
  for (uint32_t Index = 0; Section != nullptr && Index < Section->ContextCount; ++Index) {
    if (HoldsRegisters(ReadX64Context(*Section, View, Index))) {
      Indexes.push_back(Index);
    }
  }
  return Indexes;
}
