// Sizes said in messages are never less than they are (needed sizes) or
// more (free ones), and sgdisk gets whole MiB it takes as they stand.
#include "tools/rawdump/common/size_text.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t Mib = uint64_t{1} << 20, Gib = uint64_t{1} << 30;

TEST(SizeTextTest, RoundsUpWhatIsNeededAndDownWhatIsFree) {
  struct Case {
    uint64_t Bytes;
    std::string Up, Down, Sgdisk;
  };
  for (const Case &Case : std::vector<Case>{
           {.Bytes = 0, .Up = "0.0 MiB", .Down = "0.0 MiB", .Sgdisk = "+0M"},
           {.Bytes = 1, .Up = "0.1 MiB", .Down = "0.0 MiB", .Sgdisk = "+1M"},
           {.Bytes = 4096, .Up = "0.1 MiB", .Down = "0.0 MiB", .Sgdisk = "+1M"},
           {.Bytes = Mib, .Up = "1.0 MiB", .Down = "1.0 MiB", .Sgdisk = "+1M"},
           {.Bytes = Mib + 1, .Up = "1.1 MiB", .Down = "1.0 MiB", .Sgdisk = "+2M"},
           {.Bytes = Gib - 1, .Up = "1024.0 MiB", .Down = "1023.9 MiB", .Sgdisk = "+1024M"},
           {.Bytes = Gib, .Up = "1.0 GiB", .Down = "1.0 GiB", .Sgdisk = "+1024M"},
           // 24.04 GiB: "24.0" was a partition too small; "+24.1G" made sgdisk a 12 KiB one.
           {.Bytes = 24 * Gib + 43 * Mib,
           .Up = "24.1 GiB",
           .Down = "24.0 GiB",
           .Sgdisk = "+24619M"},
           {.Bytes = UINT64_MAX,
           .Up = "17179869184.0 GiB",
           .Down = "17179869183.9 GiB",
           .Sgdisk = "+17592186044416M"},
       }) {
    SCOPED_TRACE(Case.Bytes);
    EXPECT_EQ(ReadableSize(Case.Bytes), Case.Up);
    EXPECT_EQ(ReadableSize(Case.Bytes, Rounding::Down), Case.Down);
    EXPECT_EQ(SgdiskSize(Case.Bytes), Case.Sgdisk);
  }
}

TEST(SizeTextTest, CountsSayOneInTheSingular) {
  EXPECT_EQ(Counted(0, "memory range"), "0 memory ranges");
  EXPECT_EQ(Counted(1, "memory range"), "1 memory range");
  EXPECT_EQ(Counted(2, "context record"), "2 context records");
}

}  // namespace
