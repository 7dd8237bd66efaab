// info's view of the processors: each x86-64 record's RIP, RSP, RBP, EFLAGS,
// CS and SS, as a table and as JSON; nothing without a processor context.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"

namespace {

InfoOptions InfoJson() {
  InfoOptions Info = TestInfo();
  Info.Json = true;
  return Info;
}

TEST(InfoCpusTest, ListsEachProcessorsRipRspRbpEflagsCsAndSs) {
  const std::vector<X64ProcessorContext> Records = {
      {.SegCs = 0x38,
       .SegSs = 0x30,
       .EFlags = 0x202,
       .Rax = 0x1a1a00000000a001,
       .Rsp = 0x100ff0,
       .Rbp = 0x100f00,
       .Rip = 0x100010},
      {.SegCs = 0x33,
       .SegSs = 0x2b,
       .EFlags = 0x40046,
       .Rax = 0x2a2a00000000a002,
       .Rsp = 0x100800,
       .Rbp = 0x100e00,
       .Rip = 0x100020},
  };
  auto Image = ImageBuilder().Range(0x100000, 1).Context(Records).Build();
  ToolResult Result = RunTool(Image, TestInfo());
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_TRUE(Result.Out.ends_with(
      "\n"
      "CPU   RIP                RSP                RBP                EFLAGS     CS     SS\n"
      "0     0x0000000000100010 0x0000000000100ff0 0x0000000000100f00 0x00000202 0x0038 0x0030\n"
      "1     0x0000000000100020 0x0000000000100800 0x0000000000100e00 0x00040046 0x0033 0x002b\n"))
      << Result.Out;

  Result = RunTool(Image, InfoJson());
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(nlohmann::json::parse(Result.Out)["Cpus"], nlohmann::json::parse(R"([
      {"Index": 0, "Rip": "0x100010", "Rsp": "0x100ff0", "Rbp": "0x100f00",
       "EFlags": 514, "Cs": 56, "Ss": 48},
      {"Index": 1, "Rip": "0x100020", "Rsp": "0x100800", "Rbp": "0x100e00",
       "EFlags": 262214, "Cs": 51, "Ss": 43}])"));
}

TEST(InfoCpusTest, NoTableWithoutAContext) {
  auto Image = ImageBuilder().Range(0x100000, 1).Build();
  ToolResult Result = RunTool(Image, TestInfo());
  EXPECT_EQ(Result.Out.find("CPU "), std::string::npos) << Result.Out;
  Result = RunTool(Image, InfoJson());
  EXPECT_EQ(nlohmann::json::parse(Result.Out)["Cpus"], nlohmann::json::array());
}

}  // namespace
