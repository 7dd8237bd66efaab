// A dump of a small Linux kernel for the host tool's tests: its VMCOREINFO
// note at OsData, the page tables and text mapping makedumpfile walks, its
// utsname and banner. Its text mapping is [0x200000, 0x210000) at
// 0xffffffff80000000 (phys_base 0x200000, KERNEL_IMAGE_SIZE 64 KiB).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/x64_processor_context.h"

inline constexpr uint64_t NoteAddress = 0x103800;  // 2 KiB below its range's end
inline constexpr uint64_t UtsName = 0x205004;      // init_uts_ns 0xffffffff80005000, name at +4
inline constexpr uint64_t Banner = 0x206000;       // linux_banner 0xffffffff80006000
inline constexpr uint64_t SparePage = 0x300000;
inline constexpr char Release[] = "6.1.0-test-amd64";
inline constexpr char BannerText[] = "Linux version 6.1.0-test-amd64 (fixture) #1 SMP\n";
// The kernel's VMCOREINFO text.
extern const std::string KernelVmcoreInfo;

// An ELF note: its header, Name padded to 12 bytes, then Descriptor as it is.
std::string Note(uint32_t NameSize, std::string_view Name, uint32_t Type, uint32_t DescSize,
                 std::string_view Descriptor);
// The kernel's VMCOREINFO note.
std::string KernelNote();

// The kernel's memory, NoteBytes at OsData. Two ranges are out of address
// order in the table; the last is zero, so a core of it ends in a hole.
// Without Records, two: the first zero, the second with a RIP.
std::vector<uint8_t> LinuxImage(const std::string &NoteBytes = KernelNote(),
                                std::vector<X64ProcessorContext> Records = {});
