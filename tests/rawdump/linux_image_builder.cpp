#include "tests/rawdump/linux_image_builder.h"

#include <cstring>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"

const std::string KernelVmcoreInfo =
    "OSRELEASE=6.1.0-test-amd64\n"
    "PAGESIZE=4096\n"
    "SYMBOL(init_uts_ns)=ffffffff80005000\n"
    "OFFSET(uts_namespace.name)=4\n"
    "SYMBOL(swapper_pg_dir)=ffffffff80007000\n"
    "SYMBOL(init_top_pgt)=ffffffff80007000\n"
    "SYMBOL(mem_map)=ffffffff80006800\n"
    "SIZE(page)=64\n"
    "OFFSET(page.flags)=0\n"
    "OFFSET(page._refcount)=52\n"
    "OFFSET(page.mapping)=24\n"
    "OFFSET(page.lru)=8\n"
    "OFFSET(page._mapcount)=48\n"
    "OFFSET(page.private)=40\n"
    "NUMBER(phys_base)=2097152\n"
    "NUMBER(pgtable_l5_enabled)=0\n"
    "KERNELOFFSET=1e000000\n"
    "NUMBER(KERNEL_IMAGE_SIZE)=65536\n";

namespace {

// The kernel's page tables, as makedumpfile walks them: the top level at
// 0x207000 (init_top_pgt), its entry 511 to a third level at 0x100000, whose
// entry 510 leads to a second level at 0x101000 mapping 2 MiB from 0x200000
// at 0xffffffff80000000.
void PokePageTables(std::vector<uint8_t> &Image) {
  constexpr uint64_t Present = 0x63, LargePage = 0x80;
  const auto Entry = [](uint64_t Value) {
    return std::string(reinterpret_cast<char *>(&Value), 8);
  };
  PokePhysical(Image, 0x207000, std::string(4096, '\0'));
  PokePhysical(Image, 0x207000 + 511 * 8, Entry(0x100000 | Present));
  PokePhysical(Image, 0x100000, std::string(8192, '\0'));
  PokePhysical(Image, 0x100000 + 510 * 8, Entry(0x101000 | Present));
  PokePhysical(Image, 0x101000, Entry(0x200000 | Present | LargePage));
}

// new_utsname's sysname, nodename and release, 65 bytes each.
std::string UtsFields(std::string_view OsRelease) {
  std::string Fields(size_t{3} * 65, '\0');
  std::memcpy(Fields.data(), "Linux", 5);
  std::memcpy(Fields.data() + 65, "fixture", 7);
  std::memcpy(Fields.data() + 130, OsRelease.data(), OsRelease.size());
  return Fields;
}

}  // namespace

std::string Note(uint32_t NameSize, std::string_view Name, uint32_t Type, uint32_t DescSize,
                 std::string_view Descriptor) {
  std::string Bytes(12, '\0');
  std::memcpy(Bytes.data(), &NameSize, 4);
  std::memcpy(Bytes.data() + 4, &DescSize, 4);
  std::memcpy(Bytes.data() + 8, &Type, 4);
  Bytes += std::string(Name) + std::string(12 - Name.size(), '\0');
  return Bytes + std::string(Descriptor);
}

std::string KernelNote() {
  return Note(11, std::string_view("VMCOREINFO\0", 11), 0, KernelVmcoreInfo.size(),
              KernelVmcoreInfo);
}

std::vector<uint8_t> LinuxImage(const std::string &NoteBytes,
                                std::vector<X64ProcessorContext> Records) {
  if (Records.empty()) {
    Records.resize(2);
    Records[1].Rip = 0xffffffff80001234;
  }
  auto Image = ImageBuilder()
                   .OsData(NoteAddress)
                   .Range(0x100000, 4)
                   .Range(0x204000, 4)
                   .Range(0x1fe000, 4)
                   .Range(0x20e000, 4)
                   .Range(SparePage, 1)
                   .Context(Records)
                   .Build();
  PokePhysical(Image, SparePage, std::string(4096, '\0'));
  PokePageTables(Image);
  PokePhysical(Image, NoteAddress, NoteBytes);
  PokePhysical(Image, UtsName, UtsFields(Release));
  PokePhysical(Image, Banner, std::string(BannerText, sizeof(BannerText)));
  return Image;
}
