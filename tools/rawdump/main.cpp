// rawdump: the command line parsed into a command, run where it works.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/rawdump/cli/command_line.h"
#include "tools/rawdump/cli/tool_run.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/process/program_run.h"

namespace {

bool AskOnTerminal(const std::string &Question) {
  std::cerr << Question << " [y/N] " << std::flush;
  std::string Answer;
  std::getline(std::cin, Answer);
  return Answer == "y" || Answer == "Y" || Answer == "yes";
}

// A descriptor 0-2 left closed would be taken by the next open, the input's
// say, and messages or data meant for it would be written into the disk. Each
// gets /dev/null, read-only: a write to a closed stdout or stderr still fails.
void HoldStandardDescriptors() {
  for (int Fd = 0; Fd <= 2; ++Fd) {
    if (::fcntl(Fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDONLY) < 0) {
      std::_Exit(ExitBroken);
    }
  }
}

int RunTool(const ToolCommand &Command) {
  const bool Terminal = ::isatty(STDERR_FILENO) == 1;
  Output Streams{std::cout, std::cerr, Terminal, {}, STDOUT_FILENO};
  if (Terminal && ::isatty(STDIN_FILENO) == 1) {
    Streams.Confirm = AskOnTerminal;
  }
  return RunToolCommand(Command, Streams);
}

int RunCommandLine(int Argc, char **Argv) {
  HoldStandardDescriptors();
  // A reader that went away is a failed write, reported and exit 1, not a death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto Parsed = ParseCommandLine(Argc, Argv);
  if (const int *ExitCode = std::get_if<int>(&Parsed)) {
    return *ExitCode;
  }
  const ToolCommand &Command = std::get<ToolCommand>(Parsed);
  try {
    return RunTool(Command);
  } catch (const ProgramInterrupted &Interrupt) {
    // The program collect ran is gone and what collect made undone: now the signal ends the tool.
    std::signal(Interrupt.Signal, SIG_DFL);
    std::raise(Interrupt.Signal);
    return 128 + Interrupt.Signal;
  } catch (const RawdumpError &Error) {
    ReportError(std::cerr, InputName(Command), Error.what());
    return Error.Code();
  } catch (const std::exception &Error) {
    // A fault of the tool's own, still said plainly rather than as an abort.
    ReportError(std::cerr, InputName(Command), std::string("internal error: ") + Error.what());
    return ExitBroken;
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  try {
    return RunCommandLine(Argc, Argv);
  } catch (...) {
    // Saying what failed failed too (memory ran out): the exit code alone tells it.
    return ExitBroken;
  }
}
