/*
 * Starts a program with fork and exec, waits for it and says how it ended. A close-on-exec pipe
 * separates a program that never started from one that ran and failed: the child writes errno to
 * it only when exec returns. RunProgram needs at least one word in Argv, and blocks until the
 * child has ended.
 */
#include "tools/rawdump/machine/program_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"

std::vector<std::string> SplitWords(std::string_view Text) {
  std::vector<std::string> Words;
  size_t At = 0;
  while (At < Text.size()) {
    const size_t Start = Text.find_first_not_of(" \t\n", At);
    if (Start == std::string_view::npos) {
      break;
    }
    // For the last word find_first_of gives npos, which min turns into the text's length. In "-d
    // 31" the words are [0, 2) and [4, 6). Quotes have no special meaning, so they stay in the
    // word.
    const size_t End = std::min(Text.find_first_of(" \t\n", Start), Text.size());
    Words.emplace_back(Text.substr(Start, End - Start));
    At = End;
  }
  return Words;
}

std::string ProgramOutcome::Describe() const {
  if (!Started) {
    return StartError == ENOENT
               ? std::string("not found on PATH")
               : fmt::format("could not be started: {}", std::strerror(StartError));
  }
  if (Exited) {
    return fmt::format("exited with status {}", Status);
  }
  // Status is a signal number here only because the Exited case has returned already.
  return fmt::format("was killed by signal {} ({})", Status, ::strsignal(Status));
}

ProgramOutcome RunProgram(const std::vector<std::string> &Argv) {
  std::vector<char *> Arguments;
  // The vector is filled before the fork, since allocating memory in the child would not be
  // async-signal-safe. It points into Argv's strings, which outlive the call.
  Arguments.reserve(Argv.size() + 1);
  for (const std::string &Word : Argv) {
    Arguments.push_back(const_cast<char *>(Word.c_str()));
  }
  Arguments.push_back(nullptr);
  // The child tells the exec's failure through this pipe; a successful exec closes it.
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) {
    throw RawdumpError(fmt::format("cannot run {}: {}", Argv[0], std::strerror(errno)));
  }
  const pid_t Child = ::fork();
  if (Child < 0) {
    const int Error = errno;
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    throw RawdumpError(fmt::format("cannot run {}: {}", Argv[0], std::strerror(Error)));
  }
  if (Child == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int Null = ::open("/dev/null", O_RDONLY);
    // With /dev/null as its stdin, the program cannot consume the tool's own input.
    if (Null >= 0) {
      ::dup2(Null, STDIN_FILENO);
      ::close(Null);
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execvp(Arguments[0], Arguments.data());
    const int Error = errno;
    [[maybe_unused]] const ssize_t Written = ::write(Pipe[1], &Error, sizeof(Error));
    ::_exit(127);
  }
  ::close(Pipe[1]);
  int StartError = 0;
  ssize_t Count;
  // The parent's write end is closed by now; were it open, this read would wait forever after a
  // successful exec, which yields end of file and a Count of 0.
  do {
    Count = ::read(Pipe[0], &StartError, sizeof(StartError));
  } while (Count < 0 && errno == EINTR);
  ::close(Pipe[0]);
  int Status = 0;
  // The child is waited for even when exec failed, or it would stay behind as a zombie.
  while (::waitpid(Child, &Status, 0) < 0) {
    if (errno != EINTR) {
      throw RawdumpError(fmt::format("waiting for {} failed: {}", Argv[0], std::strerror(errno)));
    }
  }
  // Tested before the exit status, because a program that did start may itself exit with 127.
  if (Count == sizeof(StartError)) {
    return {false, StartError, false, 0};
  }
  if (WIFEXITED(Status)) {
    return {true, 0, true, WEXITSTATUS(Status)};
  }
  return {true, 0, false, WTERMSIG(Status)};
}
