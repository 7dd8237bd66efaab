// A file read with a bound: its room is sized by what fstat says, yet a file
// with more bytes than that is still read whole, or refused past the bound.
#include "tools/rawdump/fleet/untrusted_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A /proc file is a regular file whose fstat size (0) understates its bytes,
// as a file that grows between fstat and read does.
TEST(UntrustedFileTest, AFileLargerThanItsStatSizeIsReadOnOrRefusedPastTheBound) {
  const std::string Path = "/proc/self/status";
  const UntrustedRead Whole = ReadUntrustedFile(Path, uint64_t{64} << 10);
  ASSERT_TRUE(Whole.Bytes) << Whole.Refusal;
  EXPECT_EQ(Whole.Bytes->rfind("Name:", 0), 0u) << *Whole.Bytes;
  EXPECT_NE(Whole.Bytes->find("\nPid:"), std::string::npos) << *Whole.Bytes;

  const UntrustedRead Cut = ReadUntrustedFile(Path, 16);
  EXPECT_FALSE(Cut.Bytes);
  EXPECT_EQ(Cut.Refusal, "larger than 16 bytes");
}

}  // namespace
