/*
 * Builds the note segment from one walk that announces every note's owner, type and descriptor
 * size together with a callable that yields the bytes. The sizing pass runs the walk over an empty
 * view and adds up padded lengths; the writing pass runs it again over the real image and emits
 * header, owner and descriptor. Both passes need the same image and extras, or the size planned
 * into the program header stops matching what is written. Each callable must yield as many bytes
 * as its note announced, since the note header is filled from the announced size.
 */
#include "tools/rawdump/elf/core_notes.h"

#include <elf.h>

#include <string_view>
#include <vector>

#include "tools/rawdump/elf/elf_thread_notes.h"
#include "tools/rawdump/image/cpu_contexts.h"

namespace {

inline constexpr char LinuxNoteOwner[] = "CORE";
inline constexpr char VmcoreInfoOwner[] = "VMCOREINFO";  // type 0, as the kernel writes it

// Rounds up to the 4-byte alignment of note parts: 12 stays 12, 13 becomes 16.
constexpr uint64_t Align4(uint64_t Value) { return (Value + 3) & ~uint64_t{3}; }

// The span points into Value itself, so it must not be used after Value is gone; a temporary lasts
// only to the end of the full expression.
template <typename T>
std::span<const uint8_t> BytesOf(const T &Value) {
  return {reinterpret_cast<const uint8_t *>(&Value), sizeof(T)};
}

std::vector<uint8_t> DumpBootNote(const DumpBootFirmware &Firmware) {
  std::vector<uint8_t> Bytes;
  Bytes.reserve(Firmware.Ranges.size() * ElfNoteDumpBootRangeSize);
  for (const TypedRange &Range : Firmware.Ranges) {
    // The four fields are appended without padding and must add up to ElfNoteDumpBootRangeSize (8
    // + 8 + 4 + 4 = 24), because the walk announces the range count times that.
    const uint32_t Flags = IsFirmwareHeld(Range.Type) ? ElfNoteDumpBootFirmwareFlag : 0;
    for (const auto &Field :
         {BytesOf(Range.Base), BytesOf(Range.Size), BytesOf(Range.Type), BytesOf(Flags)}) {
      Bytes.insert(Bytes.end(), Field.begin(), Field.end());
    }
  }
  return Bytes;
}

// Visit(Owner, Type, DescriptorSize, Descriptor) for each note in order;
// Descriptor() yields the descriptor's bytes, and is called only to write.
template <typename Visitor>
void WalkNotes(const DumpImage &Image, const ByteView &View, const CoreNoteExtras &Extras,
               Visitor &&Visit) {
  const uint64_t OsData = Image.Header->OsData;
  Visit(ElfNoteOwner, ElfNoteOsData, sizeof(OsData),
        [&] { return std::vector<uint8_t>(BytesOf(OsData).begin(), BytesOf(OsData).end()); });
  if (const auto &Context = Image.Context) {
    for (uint32_t Index = 0; Index < Context->ContextCount; ++Index) {
      Visit(ElfNoteOwner, ElfNoteContextRecord, RawDumpContextRecordSize, [&, Index] {
        std::vector<uint8_t> Record(RawDumpContextRecordSize);
        // The index is widened before the multiplication so that the product cannot wrap at 32
        // bits; record 3 starts 3 * 1232 = 3696 bytes into the section.
        View.ReadInto(Context->Offset + uint64_t{Index} * RawDumpContextRecordSize, Record);
        return Record;
      });
    }
  }
  // Null when the image has no x86-64 section. Extras.Threads must then be empty, because the
  // callables below dereference this pointer.
  const ContextSection *Threads = X64ContextSection(Image);
  for (const uint32_t Index : Extras.Threads) {
    // Readers attach a floating-point note to the thread opened by the NT_PRSTATUS before it, so
    // the two notes of a record stay adjacent and in this order.
    Visit(LinuxNoteOwner, NT_PRSTATUS, sizeof(elf_prstatus), [&, Index] {
      const auto Status = ThreadStatus(ReadX64Context(*Threads, View, Index), Index);
      return std::vector<uint8_t>(BytesOf(Status).begin(), BytesOf(Status).end());
    });
    Visit(LinuxNoteOwner, NT_FPREGSET, sizeof(elf_fpregset_t), [&, Index] {
      const auto FloatingPoint = ThreadFloatingPoint(ReadX64Context(*Threads, View, Index));
      return std::vector<uint8_t>(BytesOf(FloatingPoint).begin(), BytesOf(FloatingPoint).end());
    });
  }
  if (const VmcoreInfo *Kernel = Extras.Kernel) {
    Visit(VmcoreInfoOwner, 0, Kernel->Text.size(),
          [Kernel] { return std::vector<uint8_t>(Kernel->Text.begin(), Kernel->Text.end()); });
  }
  if (const DumpBootFirmware *Firmware = Extras.Firmware) {
    Visit(ElfNoteOwner, ElfNoteDumpBootMemory, Firmware->Ranges.size() * ElfNoteDumpBootRangeSize,
          [Firmware] { return DumpBootNote(*Firmware); });
  }
}

}  // namespace

uint64_t CoreNotesSize(const DumpImage &Image, const CoreNoteExtras &Extras) {
  // Sizing reads nothing: no descriptor is asked for.
  MemorySource Nothing({});
  const ByteView Unread(Nothing);
  uint64_t Size = 0;
  WalkNotes(Image, Unread, Extras,
            [&](std::string_view Owner, uint32_t, uint64_t DescriptorSize, auto &&) {
              // The OsData note, for example, takes 12 bytes of header, 12 for its owner with the
              // NUL and 8 for the value: 32 in all.
              Size += sizeof(Elf64_Nhdr) + Align4(Owner.size() + 1) + Align4(DescriptorSize);
            });
  return Size;
}

void WriteCoreNotes(const DumpImage &Image, const ByteView &View, const CoreNoteExtras &Extras,
                    OutputFile &Core) {
  static constexpr uint8_t Padding[4] = {};
  const auto WritePadded = [&](std::span<const uint8_t> Bytes) {
    Core.Write(Bytes);
    // The fill is 0 to 3 bytes, so the four-byte array is always long enough.
    Core.Write(std::span(Padding).first(Align4(Bytes.size()) - Bytes.size()));
  };
  WalkNotes(Image, View, Extras,
            [&](std::string_view Owner, uint32_t Type, uint64_t DescriptorSize, auto &&Descriptor) {
              // The header states lengths without padding; readers round up themselves. Owner is a
              // view that excludes its NUL, hence the + 1, and every owner passed in must be a
              // NUL-terminated array.
              const Elf64_Nhdr Header{static_cast<Elf64_Word>(Owner.size() + 1),
                                      static_cast<Elf64_Word>(DescriptorSize), Type};
              Core.Write(BytesOf(Header));
              // The owner with its terminating NUL.
              WritePadded({reinterpret_cast<const uint8_t *>(Owner.data()), Owner.size() + 1});
              WritePadded(Descriptor());
            });
}
