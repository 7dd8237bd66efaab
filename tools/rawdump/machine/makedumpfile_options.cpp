#include "tools/rawdump/machine/makedumpfile_options.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>

#include "tools/rawdump/common/rawdump_error.h"

extern char **environ;

namespace {

struct Captured {
  int Status;  // as waitpid gives it
  std::string Output;
};

// Bounds for a program that only prints its version or checks words.
constexpr size_t OutputAtMost = size_t{64} * 1024;
constexpr int WaitMilliseconds = 30 * 1000;

// Its stdout and stderr together; nothing when it cannot be run at all.
std::optional<Captured> Capture(const std::vector<std::string> &Argv) {
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) {
    throw RawdumpError(fmt::format("cannot run {}: {}", Argv[0], std::strerror(errno)));
  }
  posix_spawn_file_actions_t Actions;
  ::posix_spawn_file_actions_init(&Actions);
  ::posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
  std::vector<char *> Arguments;
  Arguments.reserve(Argv.size() + 1);
  for (const std::string &Word : Argv) {
    Arguments.push_back(const_cast<char *>(Word.c_str()));
  }
  Arguments.push_back(nullptr);
  pid_t Child = 0;
  const int Error =
      ::posix_spawnp(&Child, Arguments[0], &Actions, nullptr, Arguments.data(), environ);
  ::posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  if (Error != 0) {
    ::close(Pipe[0]);
    return std::nullopt;
  }
  std::string Output;
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMilliseconds);
  std::array<char, 4096> Buffer;
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    pollfd Wait{Pipe[0], POLLIN, 0};
    const int Ready = Left.count() <= 0 ? 0 : ::poll(&Wait, 1, static_cast<int>(Left.count()));
    if (Ready < 0 && errno == EINTR) {
      continue;
    }
    if (Ready <= 0) {
      ::kill(Child, SIGKILL);
      break;
    }
    const ssize_t Count = ::read(Pipe[0], Buffer.data(), Buffer.size());
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      break;
    }
    Output.append(Buffer.data(),
                  std::min(static_cast<size_t>(Count), OutputAtMost - Output.size()));
    if (Output.size() == OutputAtMost) {
      ::kill(Child, SIGKILL);
      break;
    }
  }
  ::close(Pipe[0]);
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  return Captured{Status, Output};
}

// Its -v lists "zstd\tdisabled" and the like, a line a compression.
bool Disabled(const std::string &Version, const std::string &Compression) {
  std::istringstream Lines(Version);
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line == Compression + "\tdisabled") {
      return true;
    }
  }
  return false;
}

// The compression a short option asks for; the letters after one that takes
// an argument are that argument ("-d31").
std::vector<char> CompressionLetters(const std::vector<std::string> &Options) {
  constexpr std::string_view TakesArgument = "bdgiLx";
  std::vector<char> Letters;
  for (const std::string &Word : Options) {
    if (Word.size() < 2 || Word[0] != '-' || Word[1] == '-') {
      continue;
    }
    for (char Letter : Word.substr(1)) {
      if (Letter == 'l' || Letter == 'p' || Letter == 'z') {
        Letters.push_back(Letter);
      }
      if (TakesArgument.find(Letter) != std::string_view::npos) {
        break;
      }
    }
  }
  return Letters;
}

std::string OneLine(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' ')) {
    Text.pop_back();
  }
  for (char &Character : Text) {
    if (Character == '\n') {
      Character = ' ';
    }
  }
  return Text;
}

}  // namespace

void RequireUsableMakedumpfileOptions(const std::string &Makedumpfile,
                                      const std::vector<std::string> &Options) {
  const std::string Given = fmt::format("the makedumpfile options '{}'", fmt::join(Options, " "));
  const auto Version = Capture({Makedumpfile, "-v"});
  if (!Version) {
    return;
  }
  const std::pair<char, const char *> Compressions[] = {
      {'l', "lzo"}, {'p', "snappy"}, {'z', "zstd"}};
  for (char Letter : CompressionLetters(Options)) {
    for (const auto &[Option, Compression] : Compressions) {
      if (Letter == Option && Disabled(Version->Output, Compression)) {
        throw RawdumpError(fmt::format(
            "{}: -{} asks for {}, which {} says is disabled in its build, so it would ignore -{} "
            "and write the dump uncompressed: nothing collected, the dump stays on the partition "
            "(-c compresses with zlib)",
            Given, Letter, Compression, Makedumpfile, Letter));
      }
    }
  }
  // Placeholders: --check-params reads neither.
  std::vector<std::string> Check{Makedumpfile, "--check-params"};
  Check.insert(Check.end(), Options.begin(), Options.end());
  Check.insert(Check.end(), {"vmcore", "dump"});
  const auto Checked = Capture(Check);
  if (Checked && !(WIFEXITED(Checked->Status) && WEXITSTATUS(Checked->Status) == 0)) {
    throw RawdumpError(fmt::format(
        "{}: {} --check-params refuses them ({}): nothing collected, the dump stays on the "
        "partition",
        Given, Makedumpfile, OneLine(Checked->Output)));
  }
}
