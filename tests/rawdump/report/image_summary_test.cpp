// info's summary of an image is made before anything is printed: a source
// that fails (a --vmcoreinfo file that cannot be read) fails info whole,
// with neither a half-written table nor a JSON object cut short.
#include <gtest/gtest.h>

#include "tests/rawdump/linux_image_builder.h"
#include "tests/rawdump/test_support.h"

namespace {

TEST(ImageSummaryTest, ASourceThatCannotBeReadFailsInfoBeforeItPrints) {
  // The note at OsData broken, so the file named is needed.
  auto Image = LinuxImage(std::string(64, '\0'));
  for (const bool Json : {false, true}) {
    SCOPED_TRACE(Json ? "json" : "text");
    InfoOptions Info = TestInfo();
    Info.Json = Json;
    Info.VmcoreInfo.FilePath = "/nonexistent/vmcoreinfo.txt";
    const ToolResult Result = RunTool(Image, Info);
    EXPECT_EQ(Result.ExitCode, 1);
    EXPECT_EQ(Result.Out, "");
    EXPECT_EQ(Result.Err, ErrorLine("cannot read --vmcoreinfo '/nonexistent/vmcoreinfo.txt': No "
                                    "such file or directory"));
  }
}

}  // namespace
