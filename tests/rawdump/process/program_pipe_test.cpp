// RunPipe with shell scripts on both ends: what reaches the consumer, and how
// a failure of either end, half-way or before, is told.
#include "tools/rawdump/process/program_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/rawdump/test_support.h"

namespace {

std::vector<std::string> Shell(const std::string &Script) { return {"/bin/sh", "-c", Script}; }

// 3 MiB of changing bytes: several of the pipe's chunks, in an order that shows.
constexpr char Counting[] =
    "i=0; while [ $i -lt 3000 ]; do printf '%1023d\\n' $i; i=$((i+1)); done";

TEST(ProgramPipe, StreamsEveryByteInOrderPastTheTapAndReadsTheConsumersAnswer) {
  TempDir Folder;
  const std::string Received = Folder / "received";
  std::string Tapped;
  const PipeRun Run{
      Shell(Counting), "", Shell("cat > '" + Received + "' && wc -c < '" + Received + "'"),
      [&Tapped](std::span<const uint8_t> Bytes) { Tapped.append(Bytes.begin(), Bytes.end()); },
      std::chrono::seconds(60)};
  const PipeOutcome Outcome = RunPipe(Run);
  EXPECT_TRUE(Outcome.Succeeded()) << Outcome.Describe(Run);
  EXPECT_FALSE(Outcome.Cut);
  EXPECT_EQ(Outcome.Sent, 3000u * 1024);
  EXPECT_EQ(Outcome.Output, "3072000\n");
  const std::string Sent = ReadText(Received);
  EXPECT_EQ(Tapped, Sent);
  EXPECT_EQ(Sent.substr(0, 1024), std::string(1022, ' ') + "0\n");
  EXPECT_EQ(Sent.substr(Sent.size() - 1024), std::string(1019, ' ') + "2999\n");
}

TEST(ProgramPipe, InputInPlaceOfAProducer) {
  const PipeRun Run{{}, "a line\nand 'quotes' $(not run)\n", Shell("cat; echo end"), {}, {}};
  const PipeOutcome Outcome = RunPipe(Run);
  EXPECT_TRUE(Outcome.Succeeded()) << Outcome.Describe(Run);
  EXPECT_FALSE(Outcome.Producer.has_value());
  EXPECT_EQ(Outcome.Output, "a line\nand 'quotes' $(not run)\nend\n");
}

// A shell pipeline without pipefail takes each of these for a whole stream.
TEST(ProgramPipe, AFailureOfEitherEndIsToldWithTheEndThatFailed) {
  struct Case {
    const char *Name;
    std::vector<std::string> Producer, Consumer;
    std::string Told;
    bool Cut;
  };
  const std::vector<Case> Cases = {
      {.Name = "producer fails half-way",
       .Producer = Shell("printf half; exit 3"),
       .Consumer = Shell("cat > /dev/null"),
       .Told = "/bin/sh exited with status 3",
       .Cut = false},
      {.Name = "producer killed half-way",
       .Producer = Shell("printf half; kill -9 $$"),
       .Consumer = Shell("cat > /dev/null"),
       .Told = "/bin/sh was killed by signal 9 (Killed)",
       .Cut = false},
      {.Name = "consumer stops reading",
       .Producer = Shell("exec cat /dev/zero"),
       .Consumer = Shell("head -c 10 > /dev/null; exit 7"),
       .Told = "/bin/sh exited with status 7",
       .Cut = true},
      {.Name = "consumer ends well without reading all",
       .Producer = Shell("exec cat /dev/zero"),
       .Consumer = Shell("exit 0"),
       .Told = "/bin/sh stopped reading before the stream's end",
       .Cut = true},
      {.Name = "producer not found",
       .Producer = {"/nonexistent/makedumpfile"},
       .Consumer = Shell("cat > /dev/null"),
       .Told = "/nonexistent/makedumpfile not found on PATH",
       .Cut = false},
      {.Name = "consumer not found",
       .Producer = Shell("printf x"),
       .Consumer = {"/nonexistent/ssh"},
       .Told = "/nonexistent/ssh not found on PATH",
       .Cut = true},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    const PipeRun Run{Each.Producer, "", Each.Consumer, {}, std::chrono::seconds(60)};
    const PipeOutcome Outcome = RunPipe(Run);
    EXPECT_FALSE(Outcome.Succeeded());
    EXPECT_EQ(Outcome.Cut, Each.Cut);
    EXPECT_EQ(Outcome.Describe(Run), Each.Told);
  }
}

TEST(ProgramPipe, BothEndsGoWhenTheBoundRunsOut) {
  TempDir Folder;
  const std::string Started = Folder / "started";
  const PipeRun Run{Shell("printf x; exec sleep 60"),
                    "",
                    Shell("cat > /dev/null; touch '" + Started + "'"),
                    {},
                    std::chrono::seconds(1)};
  const auto Before = std::chrono::steady_clock::now();
  const PipeOutcome Outcome = RunPipe(Run);
  EXPECT_LT(std::chrono::steady_clock::now() - Before, std::chrono::seconds(30));
  ASSERT_TRUE(Outcome.Producer.has_value());
  EXPECT_EQ(Outcome.Producer->TimedOutAfter, std::chrono::seconds(1));
  EXPECT_EQ(Outcome.Describe(Run), "/bin/sh ran longer than its bound of 1 s and was killed");
  // The consumer was killed too, never seeing an end of its input.
  EXPECT_FALSE(std::filesystem::exists(Started));
}

}  // namespace
