// The Linux kernel's VMCOREINFO: the text ("OSRELEASE=...\nPAGESIZE=...\n")
// that makedumpfile, crash and drgn need to read a vmcore, and the ELF note
// the kernel keeps it in (Elf64_Nhdr {11, descsz, 0}, "VMCOREINFO\0" padded
// to 12 bytes, then descsz bytes of text). Anything read from a dump is
// checked strictly, as a wrong note misleads every tool after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/rawdump/image/dump_image.h"

// The kernel keeps at most a page of text (VMCOREINFO_BYTES).
inline constexpr uint64_t VmcoreInfoMaxText = 4096;
// Where the kernel's text mapping starts (__START_KERNEL_map).
inline constexpr uint64_t KernelTextMapBase = 0xffffffff80000000;

struct VmcoreInfo {
  std::string Text;  // the note's descriptor, unchanged
  std::string OsRelease;
  std::optional<uint64_t> KernelOffset;     // KERNELOFFSET, the KASLR shift
  std::optional<int64_t> PhysBase;          // NUMBER(phys_base)
  std::optional<uint64_t> KernelImageSize;  // NUMBER(KERNEL_IMAGE_SIZE)

  // The value of a "KEY=value" line, if the text has one.
  std::optional<std::string_view> Value(std::string_view Key) const;
};

// A VMCOREINFO, or why the bytes were refused.
struct VmcoreInfoRead {
  std::optional<VmcoreInfo> Info;
  std::string Refusal;
};

// Text as the kernel writes it: printable lines of KEY=value, each ending in
// a newline, the first OSRELEASE=, at most a page; the values this tool uses
// must be numbers in the kernel's notation.
VmcoreInfoRead ParseVmcoreInfoText(std::string_view Text);

// The kernel's note at physical Address of a valid image.
VmcoreInfoRead ReadVmcoreInfoNote(const DumpImage &Image, const ByteView &View, uint64_t Address);

enum class MemoryMatch { Matches, Differs, Unchecked };
struct MemoryCheck {
  MemoryMatch Result;
  std::string Detail;  // what was compared, or why nothing could be
};

// Whether the text belongs to the kernel whose memory the image holds: the
// release in init_uts_ns, found through the text's own symbols and
// phys_base, is its OSRELEASE. A text of another boot (another KASLR offset)
// or another kernel finds something else there.
MemoryCheck CheckVmcoreInfoAgainstMemory(const VmcoreInfo &Info, const DumpImage &Image,
                                         const ByteView &View);
