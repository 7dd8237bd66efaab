#include "tools/rawdump/image/cpu_contexts.h"

#include <fmt/format.h>

#include "tools/rawdump/common/rawdump_error.h"

const ContextSection *X64ContextSection(const DumpImage &Image) {
  const auto &Context = Image.Context;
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
