#include "tools/rawdump/process/program_run.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/process/child_process.h"

namespace {

// What the child ended with, or the interrupt or the end of TimeBound that
// came first, after which its whole group is killed.
struct Ending {
  int Status = 0;
  int Interrupt = 0;
  bool TimedOut = false;
};

Ending Await(pid_t Child, const HeldInterrupts &Held, std::optional<std::chrono::seconds> TimeBound,
             const std::string &Program) {
  const int Process = WatchChild(Child, Program);
  const auto Deadline =
      TimeBound ? std::optional(std::chrono::steady_clock::now() + *TimeBound) : std::nullopt;
  Ending End;
  while (true) {
    int Wait = -1;
    if (Deadline) {
      const auto Left = std::chrono::ceil<std::chrono::milliseconds>(
          *Deadline - std::chrono::steady_clock::now());
      Wait = static_cast<int>(std::clamp<int64_t>(Left.count(), 0, INT32_MAX));
    }
    pollfd Watched[2] = {{Process, POLLIN, 0}, {Held.Descriptor(), POLLIN, 0}};
    const int Ready = ::poll(Watched, 2, Wait);
    if (Ready < 0 && errno == EINTR) {
      continue;
    }
    if (Ready < 0) {
      const int Error = errno;
      ::kill(-Child, SIGKILL);
      WaitForChild(Child, Program);
      ::close(Process);
      throw RawdumpError(fmt::format("watching {} failed: {}", Program, std::strerror(Error)));
    }
    if ((Watched[0].revents & POLLIN) != 0) {
      break;
    }
    if ((Watched[1].revents & POLLIN) != 0 && (End.Interrupt = Held.Taken()) != 0) {
      break;
    }
    if (Ready == 0) {
      End.TimedOut = true;
      break;
    }
  }
  ::close(Process);
  if (End.Interrupt != 0 || End.TimedOut) {
    // Its children too: makedumpfile may have started some.
    ::kill(-Child, SIGKILL);
  }
  End.Status = WaitForChild(Child, Program);
  return End;
}

}  // namespace

std::vector<std::string> SplitWords(std::string_view Text) {
  std::vector<std::string> Words;
  size_t At = 0;
  while (At < Text.size()) {
    const size_t Start = Text.find_first_not_of(" \t\n", At);
    if (Start == std::string_view::npos) {
      break;
    }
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
  if (TimedOutAfter) {
    return fmt::format("ran longer than its bound of {} s and was killed", TimedOutAfter->count());
  }
  if (Exited) {
    return fmt::format("exited with status {}", Status);
  }
  return fmt::format("was killed by signal {} ({})", Status, ::strsignal(Status));
}

ProgramOutcome RunProgram(const std::vector<std::string> &Argv,
                          std::optional<std::chrono::seconds> TimeBound) {
  const HeldInterrupts Held(Argv[0]);
  const StartedChild Child = StartChild(Argv, Held, -1, -1);
  const Ending End = Await(Child.Pid, Held, TimeBound, Argv[0]);
  if (End.Interrupt != 0) {
    throw ProgramInterrupted{End.Interrupt};
  }
  if (Child.StartError != 0) {
    return {false, Child.StartError, false, 0, std::nullopt};
  }
  if (End.TimedOut) {
    return {true, 0, false, SIGKILL, TimeBound};
  }
  return OutcomeOfStatus(End.Status);
}
