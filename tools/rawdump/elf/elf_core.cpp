#include "tools/rawdump/elf/elf_core.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/elf/core_notes.h"
#include "tools/rawdump/image/cpu_contexts.h"
#include "tools/rawdump/linux/kernel_text_segments.h"

namespace {

template <typename T>
std::span<const uint8_t> BytesOf(const T &Value) {
  return {reinterpret_cast<const uint8_t *>(&Value), sizeof(T)};
}

// Where each part of the core goes.
struct CoreLayout {
  // Kept in the layout so that sizing and writing walk the same extras.
  CoreNoteExtras Notes;
  std::vector<Elf64_Phdr> Loads;  // by ascending p_vaddr, as ELF orders PT_LOADs
  uint64_t ProgramHeaderCount;
  bool Extended;
  // Zero when there is no section header, which is how ELF marks its absence.
  uint64_t SectionHeaderOffset;
  uint64_t NotesOffset;
  uint64_t NotesSize;
  uint64_t DataOffset;  // of the first range's bytes
};

Elf64_Phdr LoadHeader(uint64_t VirtualAddress, uint64_t PhysicalAddress, uint64_t Offset,
                      uint64_t Size) {
  // Zeroing leaves p_align at 0, meaning no alignment constraint, so p_offset and p_vaddr need not
  // agree within a page.
  Elf64_Phdr Load{};
  Load.p_type = PT_LOAD;
  Load.p_flags = PF_R | PF_W | PF_X;
  Load.p_offset = Offset;
  Load.p_vaddr = VirtualAddress;
  Load.p_paddr = PhysicalAddress;
  Load.p_filesz = Size;
  Load.p_memsz = Size;
  return Load;
}

CoreLayout PlanCore(const DumpImage &Image, const ByteView &View, const VmcoreInfo *Kernel,
                    const DumpBootFirmware *Firmware, CoreDataPlace Place) {
  CoreLayout Layout{};
  // A zero record is no thread: debuggers would take its RIP 0 for real.
  Layout.Notes = {RecordsWithRegisters(Image, View), Kernel, Firmware};
  const std::vector<KernelTextSegment> Text =
      Kernel ? PlanKernelTextSegments(Image, *Kernel) : std::vector<KernelTextSegment>{};
  Layout.ProgramHeaderCount = 1 + Image.Ranges.size() + Text.size();
  if (Layout.ProgramHeaderCount > UINT32_MAX) {
    throw RawdumpError(
        fmt::format("{} memory ranges are more than one ELF core can number", Image.Ranges.size()));
  }
  Layout.Extended = Layout.ProgramHeaderCount >= PN_XNUM;
  const uint64_t HeadersEnd = sizeof(Elf64_Ehdr) + Layout.ProgramHeaderCount * sizeof(Elf64_Phdr);
  Layout.SectionHeaderOffset = Layout.Extended ? HeadersEnd : 0;
  Layout.NotesOffset = HeadersEnd + (Layout.Extended ? sizeof(Elf64_Shdr) : 0);
  Layout.NotesSize = CoreNotesSize(Image, Layout.Notes);
  // The ranges' bytes lie back to back in the image and stay so in the core.
  // Giving them the same place within a page keeps the kernel's copy on its
  // fast path.
  const uint64_t NotesEnd = Layout.NotesOffset + Layout.NotesSize + Place.Gap;
  const uint64_t FirstData = RawDumpFirstDataOffset(Image.Header->SectionCount);
  Layout.DataOffset = NotesEnd + ((Place.Residue - NotesEnd) & (RawDumpPageSize - 1));
  for (const MemoryRange &Range : Image.Ranges) {
    Layout.Loads.push_back(LoadHeader(Range.Base, Range.Base,
                                      Layout.DataOffset + (Range.Offset - FirstData), Range.Size));
  }
  for (const KernelTextSegment &Segment : Text) {
    Layout.Loads.push_back(LoadHeader(Segment.VirtualAddress, Segment.PhysicalAddress,
                                      Layout.DataOffset + (Segment.ImageOffset - FirstData),
                                      Segment.Size));
  }
  std::stable_sort(
      Layout.Loads.begin(), Layout.Loads.end(),
      [](const Elf64_Phdr &Left, const Elf64_Phdr &Right) { return Left.p_vaddr < Right.p_vaddr; });
  return Layout;
}

Elf64_Ehdr ElfHeader(const CoreLayout &Layout) {
  Elf64_Ehdr Header{};
  std::memcpy(Header.e_ident, ELFMAG, SELFMAG);
  Header.e_ident[EI_CLASS] = ELFCLASS64;
  Header.e_ident[EI_DATA] = ELFDATA2LSB;
  Header.e_ident[EI_VERSION] = EV_CURRENT;
  Header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  Header.e_type = ET_CORE;
  Header.e_machine = EM_X86_64;
  Header.e_version = EV_CURRENT;
  Header.e_phoff = sizeof(Elf64_Ehdr);
  Header.e_shoff = Layout.SectionHeaderOffset;
  Header.e_ehsize = sizeof(Elf64_Ehdr);
  Header.e_phentsize = sizeof(Elf64_Phdr);
  // PN_XNUM sends readers to section header 0 for the count, so e_shoff and e_shnum must announce
  // that header under the same condition.
  Header.e_phnum = Layout.Extended ? PN_XNUM : static_cast<Elf64_Half>(Layout.ProgramHeaderCount);
  Header.e_shentsize = sizeof(Elf64_Shdr);
  Header.e_shnum = Layout.Extended ? 1 : 0;
  Header.e_shstrndx = SHN_UNDEF;
  return Header;
}

}  // namespace

uint64_t WriteElfCoreHead(const DumpImage &Image, const ByteView &View, OutputFile &Core,
                          const VmcoreInfo *Kernel, const DumpBootFirmware *Firmware,
                          CoreDataPlace Place) {
  const CoreLayout Layout = PlanCore(Image, View, Kernel, Firmware, Place);
  Core.Write(BytesOf(ElfHeader(Layout)));

  Elf64_Phdr Notes{};
  Notes.p_type = PT_NOTE;
  Notes.p_offset = Layout.NotesOffset;
  Notes.p_filesz = Layout.NotesSize;
  Notes.p_align = 4;
  Core.Write(BytesOf(Notes));
  for (const Elf64_Phdr &Load : Layout.Loads) {
    Core.Write(BytesOf(Load));
  }
  if (Layout.Extended) {
    // The real count lives in section header 0, as ELF's extended numbering says.
    Elf64_Shdr Count{};
    Count.sh_type = SHT_NULL;
    Count.sh_info = static_cast<Elf64_Word>(Layout.ProgramHeaderCount);
    Core.Write(BytesOf(Count));
  }

  WriteCoreNotes(Image, View, Layout.Notes, Core);
  Core.WriteZeros(Layout.DataOffset - Core.Position());
  return Layout.DataOffset;
}

void WriteElfCore(const DumpImage &Image, const ByteView &View, OutputFile &Core, Progress &Meter,
                  const VmcoreInfo *Kernel, const DumpBootFirmware *Firmware,
                  const CopyWatch &Watch) {
  const uint64_t FirstData = RawDumpFirstDataOffset(Image.Header->SectionCount);
  WriteElfCoreHead(Image, View, Core, Kernel, Firmware, {FirstData % RawDumpPageSize, 0});
  Core.Copy(View, FirstData, Image.MemoryBytes(), Meter, Watch);
}
