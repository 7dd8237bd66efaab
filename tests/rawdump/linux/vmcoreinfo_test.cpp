// A VMCOREINFO text is taken only as the kernel writes it, and the kernel's
// text mapping becomes PT_LOADs over exactly the dumped bytes inside it.
#include "tools/rawdump/linux/vmcoreinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/rawdump/linux/kernel_text_segments.h"

// gtest finds it beside the type.
void PrintTo(const KernelTextSegment &Segment, std::ostream *Out) {
  *Out << std::hex << "{vaddr 0x" << Segment.VirtualAddress << ", paddr 0x"
       << Segment.PhysicalAddress << ", offset 0x" << Segment.ImageOffset << ", size 0x"
       << Segment.Size << "}";
}

namespace {

// The notation depends on the key: phys_base is signed decimal, KERNELOFFSET is hex without 0x,
// and the image size is unsigned decimal. NUMBER(x), which has no field of its own, must not get
// in the way.
TEST(VmcoreInfoTextTest, ReadsTheValuesInTheKernelsNotation) {
  const VmcoreInfoRead Read = ParseVmcoreInfoText(
      "OSRELEASE=6.1.0-59-amd64\nPAGESIZE=4096\nNUMBER(phys_base)=-415236096\n"
      "KERNELOFFSET=19200000\nNUMBER(KERNEL_IMAGE_SIZE)=1073741824\nNUMBER(x)=-129\n");
  ASSERT_TRUE(Read.Info) << Read.Refusal;
  EXPECT_EQ(Read.Info->OsRelease, "6.1.0-59-amd64");
  EXPECT_EQ(Read.Info->PhysBase, -415236096);
  EXPECT_EQ(Read.Info->KernelOffset, 0x19200000u);
  EXPECT_EQ(Read.Info->KernelImageSize, 1073741824u);
  EXPECT_EQ(Read.Info->Value("PAGESIZE"), "4096");
  // Keys match whole: \"PAGE\" is a prefix of PAGESIZE and still finds nothing.
  EXPECT_EQ(Read.Info->Value("PAGE"), std::nullopt);

  const VmcoreInfoRead Bare = ParseVmcoreInfoText("OSRELEASE=5.10.0\n");
  ASSERT_TRUE(Bare.Info) << Bare.Refusal;
  // A missing key stays distinct from zero, which matters because zero is a valid phys_base.
  EXPECT_EQ(Bare.Info->PhysBase, std::nullopt);
  EXPECT_EQ(Bare.Info->KernelOffset, std::nullopt);
}

struct RefusedText {
  const char *Name;
  std::string Text;
  const char *Refusal;
};

// Makes gtest print the case's name in place of the struct's bytes.
void PrintTo(const RefusedText &Case, std::ostream *Out) { *Out << Case.Name; }

class VmcoreInfoRefusalTest : public ::testing::TestWithParam<RefusedText> {};

TEST_P(VmcoreInfoRefusalTest, SaysWhy) {
  const VmcoreInfoRead Read = ParseVmcoreInfoText(GetParam().Text);
  EXPECT_FALSE(Read.Info);
  EXPECT_EQ(Read.Refusal, GetParam().Refusal);
}

// Offsets count from the start of the text. \"OSRELEASE=6.1\\n\" is 14 bytes, so a bad second line
// is reported at 0xe, and the NUL after \"PAGE\" at 14 + 4 = 0x12. MoreThanAPage is 14 + 4083 + 2
// = 4099 bytes. NotPrintable passes its length of 29, as the string would otherwise end at the
// NUL. A minus sign is refused for the image size although phys_base may have one.
INSTANTIATE_TEST_SUITE_P(
    Cases, VmcoreInfoRefusalTest,
    ::testing::Values(
        RefusedText{"OtherFirstKey", "PAGESIZE=4096\nOSRELEASE=6.1\n",
                    "the text starts with \"PAGESIZE=4096\\x0aOSRELEASE=6.1\\x0a\", not "
                    "\"OSRELEASE=\""},
        RefusedText{"Empty", "", "the text starts with \"\", not \"OSRELEASE=\""},
        RefusedText{"MoreThanAPage", "OSRELEASE=6.1\n" + std::string(4083, 'A') + "=\n",
                    "4099 bytes of text, more than the kernel's 4096"},
        RefusedText{"NoFinalNewline", "OSRELEASE=6.1\nPAGESIZE=4096",
                    "the text's last line has no newline"},
        RefusedText{"NotPrintable", std::string("OSRELEASE=6.1\nPAGE\0SIZE=4096\n", 29),
                    "text byte 0x12 is 0x00, not printable"},
        RefusedText{"LineWithoutEquals", "OSRELEASE=6.1\nPAGESIZE\n",
                    "text byte 0xe: the line \"PAGESIZE\" is not KEY=value"},
        RefusedText{"EmptyKey", "OSRELEASE=6.1\n=4096\n",
                    "text byte 0xe: the line \"=4096\" is not KEY=value"},
        RefusedText{"EmptyRelease", "OSRELEASE=\n", "OSRELEASE is empty"},
        RefusedText{"KernelOffsetNotHex", "OSRELEASE=6.1\nKERNELOFFSET=0x1000\n",
                    "KERNELOFFSET=0x1000 is not a hex number"},
        RefusedText{"PhysBaseNotDecimal", "OSRELEASE=6.1\nNUMBER(phys_base)=1f000000\n",
                    "NUMBER(phys_base)=1f000000 is not a decimal number"},
        RefusedText{"ImageSizeNegative", "OSRELEASE=6.1\nNUMBER(KERNEL_IMAGE_SIZE)=-1\n",
                    "NUMBER(KERNEL_IMAGE_SIZE)=-1 is not a decimal number"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(VmcoreInfoTextTest, TakesAFullPage) {
  // 14 + 4080 + 2 = 4096, the largest size accepted. The long line also shows that a key other
  // than OSRELEASE may have an empty value.
  const std::string Text = "OSRELEASE=6.1\n" + std::string(4080, 'A') + "=\n";
  ASSERT_EQ(Text.size(), 4096u);
  EXPECT_TRUE(ParseVmcoreInfoText(Text).Info);
}

// An image of these ranges (base, size), by ascending base.
DumpImage Ranges(std::initializer_list<std::pair<uint64_t, uint64_t>> List) {
  // Data offsets run on from 0x1000 without gaps, in list order. ByAddress is filled with 0, 1, 2
  // and so on, which is a correct address order only if the caller lists the ranges by ascending
  // base; nothing here sorts or checks them.
  DumpImage Image;
  uint64_t Offset = 0x1000;
  for (const auto &[Base, Size] : List) {
    Image.ByAddress.push_back(static_cast<uint32_t>(Image.Ranges.size()));
    Image.Ranges.push_back({Base, Offset, Size});
    Offset += Size;
  }
  return Image;
}

VmcoreInfo Kernel(const std::string &Text) {
  const VmcoreInfoRead Read = ParseVmcoreInfoText(Text);
  EXPECT_TRUE(Read.Info) << Read.Refusal;
  // A failed EXPECT does not stop the function, so an empty VmcoreInfo is returned instead of
  // reading an empty optional.
  return Read.Info.value_or(VmcoreInfo{});
}

TEST(KernelTextSegmentsTest, CoverTheDumpedBytesInsideTheWindowOnly) {
  // The window is [0x200000, 0x210000): one range straddles its start, one
  // lies inside, one straddles its end, two lie outside.
  const DumpImage Image = Ranges({{0x100000, 0x1000},
                                  {0x1fe000, 0x4000},
                                  {0x204000, 0x4000},
                                  {0x20e000, 0x4000},
                                  {0x300000, 0x1000}});
  const auto Segments = PlanKernelTextSegments(
      Image, Kernel("OSRELEASE=6.1\nNUMBER(phys_base)=2097152\nNUMBER(KERNEL_IMAGE_SIZE)=65536\n"));
  // Fields are virtual address, physical address, image offset and size. The range at 0x1fe000 has
  // its data at 0x2000; the window starts 0x2000 into it, which gives offset 0x4000 and leaves
  // 0x2000 bytes. The range at 0x20e000 keeps its offset 0xa000 and loses the half past 0x210000.
  EXPECT_EQ(Segments,
            (std::vector<KernelTextSegment>{{0xffffffff80000000, 0x200000, 0x4000, 0x2000},
                                            {0xffffffff80004000, 0x204000, 0x6000, 0x4000},
                                            {0xffffffff8000e000, 0x20e000, 0xa000, 0x2000}}));
}

TEST(KernelTextSegmentsTest, ANegativePhysBaseMapsLowMemoryHigh) {
  // phys_base -0x18c00000 (as a kernel moved up by KASLR has): physical 0 is
  // virtual 0xffffffff98c00000, and the window ends at physical 0x27400000.
  const DumpImage Image = Ranges({{0x0, 0x2000}, {0x1000000, 0x1000}, {0x27300000, 0x200000}});
  const auto Segments =
      PlanKernelTextSegments(Image, Kernel("OSRELEASE=6.1\nNUMBER(phys_base)=-415236096\n"
                                           "NUMBER(KERNEL_IMAGE_SIZE)=1073741824\n"));
  // The window's start is below physical 0, so the first range is taken whole from address 0. The
  // last one would end at 0x27500000 and is cut at 0x27400000, leaving 0x100000 bytes; its virtual
  // address is 0xffffffff98c00000 + 0x27300000 = 0xffffffffbff00000.
  EXPECT_EQ(Segments,
            (std::vector<KernelTextSegment>{{0xffffffff98c00000, 0x0, 0x1000, 0x2000},
                                            {0xffffffff99c00000, 0x1000000, 0x3000, 0x1000},
                                            {0xffffffffbff00000, 0x27300000, 0x4000, 0x100000}}));
}

// Either value alone is not enough. The range starts at physical 0, so treating the missing
// phys_base as 0 in the second case would wrongly give a segment of 4096 bytes.
TEST(KernelTextSegmentsTest, NoneWithoutPhysBaseOrImageSize) {
  const DumpImage Image = Ranges({{0x0, 0x100000}});
  EXPECT_TRUE(
      PlanKernelTextSegments(Image, Kernel("OSRELEASE=6.1\nNUMBER(phys_base)=0\n")).empty());
  EXPECT_TRUE(
      PlanKernelTextSegments(Image, Kernel("OSRELEASE=6.1\nNUMBER(KERNEL_IMAGE_SIZE)=4096\n"))
          .empty());
}

}  // namespace
