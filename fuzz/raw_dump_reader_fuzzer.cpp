// libFuzzer over the host tool's image reader: any bytes, taken as a
// partition or as a whole disk, located, checked against every rule of the
// layout and, when valid, read as the commands read it (the CPU records,
// the trailer's memory map, physical addresses). Errors are expected;
// crashes, sanitizer reports and huge allocations are findings.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/cpu_contexts.h"
#include "tools/rawdump/image/dump_boot_firmware.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/dump_location.h"
#include "tools/rawdump/image/physical_lookup.h"

namespace {

void ReadOnce(const ByteSource &Input, std::optional<uint32_t> Partition) {
  try {
    const DumpLocation Location = LocateDump(Input, Partition, std::nullopt);
    PlaceText(Location);
    const DumpImage Image = ReadDumpImage(Location.Image);
    if (!Image.Valid()) {
      OffsetText(Location.Image, Image.Problem->Offset);
      return;
    }
    Image.MemoryBytes();
    if (const auto Trailer = ReadDumpBootTrailer(Image, Location.Image).Trailer) {
      ClassifyDumpedMemory(Image, Trailer->Descriptors);
    }
    if (const ContextSection *Cpus = X64ContextSection(Image)) {
      for (uint32_t Index = 0; Index < std::min<uint32_t>(Cpus->ContextCount, 4); ++Index) {
        ReadX64Context(*Cpus, Location.Image, Index);
      }
    }
    for (const uint32_t Index : Image.ByAddress) {
      const MemoryRange &Range = Image.Ranges[Index];
      // Across the range's end, into the next range or into nothing.
      LocatePhysical(Image, Range.Base + Range.Size - 1, 2);
      break;
    }
  } catch (const RawdumpError &) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Bytes(Data, Data + Size);
  MemorySource Input(Bytes);
  ReadOnce(Input, std::nullopt);
  ReadOnce(Input, 2);
  return 0;
}
