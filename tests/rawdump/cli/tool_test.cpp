// The built rawdump as scripts run it: exit codes, stdout that is data
// alone and whose write errors are noticed, inputs that are not files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/rawdump/test_support.h"
#include "tests/support/image_builder.h"

namespace {

// Every test gets its own directory with three fresh inputs: a valid image, one with a damaged
// header and one without a dump. A test may therefore change or clear its image without touching
// another test.
class ToolTest : public ::testing::Test {
 protected:
  struct Ran {
    int ExitCode;
    std::string Out, Err;
  };

  ToolTest() {
    WriteFile(Image, ImageBuilder().Range(0x100000, 16).Context(1).Build());
    auto Broken = ReadFile(Image);
    // Puts 7 in the 32-bit header field at byte 12, which leaves a recognisable dump that is
    // invalid: code 1, not 3.
    Poke<uint32_t>(Broken, 12, 7);
    WriteFile(BrokenImage, Broken);
    WriteFile(Empty, std::vector<uint8_t>(4096));
  }

  // Arguments are put in single quotes; Redirect is appended as it is, Environment put before.
  Ran Rawdump(const std::vector<std::string> &Arguments, const std::string &Redirect = "",
              const std::string &Environment = "") {
    // The pieces are joined as they are, so Environment must end with a space, and an argument
    // must not contain a single quote.
    std::string Command = Environment + RAWDUMP_PATH;
    for (const std::string &Argument : Arguments) {
      Command += " '" + Argument + "'";
    }
    const std::string Out = Dir / "stdout", Err = Dir / "stderr";
    // With a Redirect, standard output is not collected and Out stays empty. The redirection to
    // Err stands first, so a later "2>&-" in Redirect closes the descriptor while the file already
    // exists, empty, and can still be read below.
    Command += " 2>" + Err + (Redirect.empty() ? " >" + Out : " " + Redirect);
    const int Status = std::system(Command.c_str());
    // -1 stands for a command that did not exit by itself; no exit code has that value.
    Ran Result{WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, "", ""};
    if (Redirect.empty()) {
      const auto Bytes = ReadFile(Out);
      Result.Out.assign(Bytes.begin(), Bytes.end());
    }
    const auto Bytes = ReadFile(Err);
    Result.Err.assign(Bytes.begin(), Bytes.end());
    return Result;
  }

  // Dir must stay first: members are initialised in the order they are declared, and the paths
  // below are built from it.
  TempDir Dir;
  const std::string Image = Dir / "dump.img", BrokenImage = Dir / "broken.img",
                    Empty = Dir / "empty.img";
};

TEST_F(ToolTest, ExitCodesTellScriptsWhatHappened) {
  const struct {
    std::vector<std::string> Arguments;
    int ExitCode;
  } Cases[] = {
      {{"verify", Image}, 0},
      {{"verify", "--data", Image}, 0},
      {{"info", "--json", Image}, 0},
      {{"verify", BrokenImage}, 1},
      {{"info", BrokenImage}, 1},
      {{"verify", Dir / "missing.img"}, 1},
      {{"verify", Empty}, 3},
      {{"info", "--json", Empty}, 3},
      {{"save", Empty, Dir / "saved.img"}, 3},
      {{"verify"}, 2},
      {{"frobnicate", Image}, 2},
      {{"read", Image, "0x100000", "zz"}, 2},
      {{"--version"}, 0},
  };
  for (const auto &Case : Cases) {
    const Ran Result = Rawdump(Case.Arguments);
    EXPECT_EQ(Result.ExitCode, Case.ExitCode)
        << fmt::format("{}", fmt::join(Case.Arguments, " ")) << "\n"
        << Result.Err;
  }
}

// Writing to a file gives the reference, and standard output must match it byte for byte, so a
// single message on stdout would fail the test. The save goes through a pipe, which cannot seek,
// so its bytes must come out in order.
TEST_F(ToolTest, ACoreToStdoutIsTheCoreAlone) {
  ASSERT_EQ(Rawdump({"to-elf", Image, Dir / "core"}).ExitCode, 0);
  const Ran Piped = Rawdump({"to-elf", Image, "-"}, "> " + Dir / "piped");
  EXPECT_EQ(Piped.ExitCode, 0) << Piped.Err;
  EXPECT_EQ(ReadFile(Dir / "piped"), ReadFile(Dir / "core"));
  const Ran Saved = Rawdump({"save", Image, "-"}, "| cat > " + Dir / "saved");
  EXPECT_EQ(Saved.ExitCode, 0) << Saved.Err;
  EXPECT_EQ(ReadFile(Dir / "saved"), ReadFile(Image));
}

// Every write to /dev/full fails for lack of space. The text of info is short enough to sit in a
// buffer, so its error may show only when the output is flushed at the end.
TEST_F(ToolTest, AFullStdoutIsAnError) {
  for (const auto &Arguments : {std::vector<std::string>{"info", Image},
                                std::vector<std::string>{"read", Image, "0x100000", "0x10000"},
                                std::vector<std::string>{"to-elf", Image, "-"}}) {
    const Ran Result = Rawdump(Arguments, "> /dev/full");
    EXPECT_EQ(Result.ExitCode, 1) << Arguments[0];
    EXPECT_NE(Result.Err.find("No space left on device"), std::string::npos) << Result.Err;
  }
}

// The tool must report the failed write and exit with 1; death by SIGPIPE would show as 141. bash
// is needed for PIPESTATUS, as a pipeline's own status is that of head. The backslash keeps the
// outer shell from expanding the variable first.
TEST_F(ToolTest, AReaderThatGoesAwayIsAWriteError) {
  // 64 KiB of memory as hex is far more than a pipe holds, so the writes go on after head left.
  const std::string Command = fmt::format(
      "bash -c \"'{}' read '{}' 0x100000 0x10000 2>'{}' | head -c 1 >/dev/null; "
      "exit \\${{PIPESTATUS[0]}}\"",
      RAWDUMP_PATH, Image, Dir / "stderr");
  const int Status = std::system(Command.c_str());
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 1);
  const auto Err = ReadFile(Dir / "stderr");
  EXPECT_NE(std::string(Err.begin(), Err.end()).find("Broken pipe"), std::string::npos);
}

// An open takes the lowest free descriptor, so with stderr closed the image could become
// descriptor 2 and receive the tool's messages. The first half closes stderr during a clear, the
// second closes stdout while the core is meant to go there.
TEST_F(ToolTest, AClosedStandardDescriptorIsNeverTheInput) {
  const auto Before = ReadFile(Image);
  ASSERT_EQ(Rawdump({"clear", "--yes", Image}, ">/dev/null 2>&-").ExitCode, 0);
  auto Cleared = ReadFile(Image);
  ASSERT_EQ(Cleared.size(), Before.size());
  // The header is zeroed and not one byte more: no message went into the image.
  EXPECT_TRUE(std::all_of(Cleared.begin(), Cleared.begin() + 56, [](uint8_t B) { return B == 0; }));
  EXPECT_TRUE(std::equal(Cleared.begin() + 56, Cleared.end(), Before.begin() + 56));

  // The clear above zeroed the header, and to-elf needs a valid dump to get as far as writing.
  WriteFile(Image, Before);
  const Ran Core = Rawdump({"to-elf", Image, "-"}, ">&-");
  EXPECT_EQ(Core.ExitCode, 1);
  EXPECT_NE(Core.Err.find("Bad file descriptor"), std::string::npos) << Core.Err;
  EXPECT_EQ(ReadFile(Image), Before);
}

// The README's next step, an unprivileged to-elf, reads what sudo saved.
TEST_F(ToolTest, UnderSudoTheSavedFileBelongsToTheUserWhoRanSudo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file away";
  }
  const Ran Saved =
      Rawdump({"save", Image, Dir / "saved.img"}, ">/dev/null", "SUDO_UID=4242 SUDO_GID=4343 ");
  ASSERT_EQ(Saved.ExitCode, 0) << Saved.Err;
  struct stat Status {};
  ASSERT_EQ(::stat((Dir / "saved.img").c_str(), &Status), 0);
  EXPECT_EQ(Status.st_uid, 4242u);
  EXPECT_EQ(Status.st_gid, 4343u);
  // With mode 0600 only the owner can read the file, which is why the owner matters here.
  EXPECT_EQ(Status.st_mode & 07777, 0600u);
}

TEST_F(ToolTest, AFifoIsRefusedAtOnce) {
  const std::string Fifo = Dir / "fifo";
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  // With no writer, an open that waits would wait for ever: timeout ends it with 124.
  const std::string Command =
      fmt::format("timeout 20 {} info '{}' 2>{}", RAWDUMP_PATH, Fifo, Dir / "fifo-stderr");
  const int Status = std::system(Command.c_str());
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 1);
  const auto Err = ReadFile(Dir / "fifo-stderr");
  EXPECT_EQ(std::string(Err.begin(), Err.end()),
            "rawdump: '" + Fifo + "': not a regular file or a block device\n");
}

TEST_F(ToolTest, AnInterruptedSaveLeavesNoTemporaryBehind) {
  // Enough data that the copy is still going when the test sees its temporary:
  // one range of 512 MiB and a page.
  constexpr uint64_t Extra = 512 << 20;
  // The image is built with one page, then its section size and DumpSize are raised by Extra and
  // that many bytes are appended. This works because the range is the last section, so the new
  // bytes simply extend it.
  auto Bytes = ImageBuilder().Range(0x100000, 1).Build();
  Poke<uint64_t>(Bytes, SectionRecordOffset(0) + 20, 4096 + Extra);
  Poke<uint64_t>(Bytes, 36, Bytes.size() + Extra);
  const std::string Big = Dir / "big.img";
  WriteFile(Big, Bytes);
  {
    std::ofstream Tail(Big, std::ios::binary | std::ios::app);
    const std::vector<char> Chunk(1 << 20, 0x5A);
    for (uint64_t Done = 0; Done < Extra; Done += Chunk.size()) {
      Tail.write(Chunk.data(), static_cast<std::streamsize>(Chunk.size()));
    }
  }
  const std::string Out = Dir / "saved.img";
  // Started without a shell, so that Child is the tool itself: the signal reaches it directly and
  // waitpid returns its own status.
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::execl(RAWDUMP_PATH, RAWDUMP_PATH, "save", Big.c_str(), Out.c_str(), nullptr);
    // Reached only if execl failed. _Exit keeps the copied test process from running the parent's
    // exit handlers.
    std::_Exit(127);
  }
  auto Temporary = [&] {
    for (const auto &Entry : std::filesystem::directory_iterator(Dir / "")) {
      if (Entry.path().filename().string().starts_with(".saved.img.rawdump-")) {
        return true;
      }
    }
    return false;
  };
  bool Seen = false;
  // Gives up after 20000 polls of 500 microseconds, at least 10 seconds in all.
  for (int Poll = 0; Poll < 20000 && !Seen; ++Poll) {
    Seen = Temporary();
    if (!Seen) {
      ::usleep(500);
    }
  }
  if (Seen) {
    ::kill(Child, SIGINT);
  }
  int Status = 0;
  // The child is reaped before any check on Seen can leave the test, so none is left running.
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0) {
    GTEST_SKIP() << "the save was done before it could be interrupted";
  }
  ASSERT_TRUE(Seen);
  // The tool must die of SIGINT itself, not exit with a code, so that its parent can tell an
  // interrupt from a failure.
  EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGINT) << Status;
  EXPECT_FALSE(Temporary());
  EXPECT_FALSE(std::filesystem::exists(Out));
}

// The report still goes to stdout as JSON, so a script that parses it needs no special case for a
// missing file.
TEST_F(ToolTest, JsonSaysSoWhenTheInputCannotBeOpened) {
  const Ran Result = Rawdump({"verify", "--json", Dir / "missing.img"});
  EXPECT_EQ(Result.ExitCode, 1);
  const auto Json = nlohmann::json::parse(Result.Out);
  EXPECT_EQ(Json["Valid"], false);
  EXPECT_EQ(Json["Problem"]["Message"], "cannot open: No such file or directory");
}

TEST_F(ToolTest, JsonNamesAFileWhoseNameIsNotUtf8) {
  // The byte 0xff occurs in no valid UTF-8, and JSON text must be UTF-8. The report shows U+FFFD
  // in its place, the bytes EF BF BD.
  const std::string Odd = Dir / "dump-\xff.img";
  WriteFile(Odd, ReadFile(Image));
  const Ran Result = Rawdump({"info", "--json", Odd});
  ASSERT_EQ(Result.ExitCode, 0) << Result.Err;
  EXPECT_EQ(nlohmann::json::parse(Result.Out)["Image"], Dir / "dump-\xEF\xBF\xBD.img");
}

// A name that carries a terminal's escape sequence or a line break of its
// own would recolour the terminal or forge a line: each control character
// is shown as \xNN, and the file is still read as named.
TEST_F(ToolTest, ControlCharactersOfANameAreEscapedOnStderr) {
  const std::string Odd = Dir / "dump\x1b[2J\nrawdump: all fine\\.img";
  WriteFile(Odd, ReadFile(BrokenImage));
  const Ran Result = Rawdump({"verify", Odd});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_TRUE(Result.Err.starts_with(
      fmt::format("rawdump: '{}': ", Dir / "dump\\x1b[2J\\x0arawdump: all fine\\\\.img")))
      << Result.Err;
  EXPECT_EQ(Result.Err.find('\x1b'), std::string::npos) << Result.Err;
  EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1) << Result.Err;
}

}  // namespace
