#include "tools/rawdump/machine/program_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

constexpr int Interrupts[] = {SIGINT, SIGTERM, SIGHUP};

[[noreturn]] void Fail(const std::string &Program, const char *What, int Error) {
  throw RawdumpError(fmt::format("{} {} failed: {}", What, Program, std::strerror(Error)));
}

// Blocks the interrupts and reads them from a descriptor while the child
// runs; the previous mask comes back when it goes.
class HeldInterrupts {
 public:
  explicit HeldInterrupts(const std::string &Program) {
    sigemptyset(&Set_);
    for (const int Signal : Interrupts) {
      sigaddset(&Set_, Signal);
    }
    if (::pthread_sigmask(SIG_BLOCK, &Set_, &Previous_) != 0) {
      Fail(Program, "running", errno);
    }
    Fd_ = ::signalfd(-1, &Set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (Fd_ < 0) {
      const int Error = errno;
      ::pthread_sigmask(SIG_SETMASK, &Previous_, nullptr);
      Fail(Program, "running", Error);
    }
  }
  ~HeldInterrupts() {
    ::close(Fd_);
    // An interrupt still pending is delivered here: the tool ends as it asked.
    ::pthread_sigmask(SIG_SETMASK, &Previous_, nullptr);
  }
  HeldInterrupts(const HeldInterrupts &) = delete;
  HeldInterrupts &operator=(const HeldInterrupts &) = delete;

  int Descriptor() const { return Fd_; }
  const sigset_t &Previous() const { return Previous_; }
  // The interrupt that came, or 0.
  int Taken() const {
    signalfd_siginfo Info{};
    return ::read(Fd_, &Info, sizeof(Info)) == sizeof(Info) ? static_cast<int>(Info.ssi_signo) : 0;
  }

 private:
  sigset_t Set_{};
  sigset_t Previous_{};
  int Fd_ = -1;
};

int WaitFor(pid_t Child, const std::string &Program) {
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0) {
    if (errno != EINTR) {
      Fail(Program, "waiting for", errno);
    }
  }
  return Status;
}

// What the child ended with, or the interrupt or the end of TimeBound that
// came first, after which its whole group is killed.
struct Ending {
  int Status = 0;
  int Interrupt = 0;
  bool TimedOut = false;
};

Ending Await(pid_t Child, const HeldInterrupts &Held, std::optional<std::chrono::seconds> TimeBound,
             const std::string &Program) {
  // glibc 2.36 declares pidfd_open without C linkage.
  const int Process = static_cast<int>(::syscall(SYS_pidfd_open, Child, 0));
  if (Process < 0) {
    const int Error = errno;
    ::kill(-Child, SIGKILL);
    WaitFor(Child, Program);
    Fail(Program, "watching", Error);
  }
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
      WaitFor(Child, Program);
      ::close(Process);
      Fail(Program, "watching", Error);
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
  End.Status = WaitFor(Child, Program);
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
  std::vector<char *> Arguments;
  Arguments.reserve(Argv.size() + 1);
  for (const std::string &Word : Argv) {
    Arguments.push_back(const_cast<char *>(Word.c_str()));
  }
  Arguments.push_back(nullptr);
  const HeldInterrupts Held(Argv[0]);
  // The child tells the exec's failure through this pipe; a successful exec closes it.
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) {
    Fail(Argv[0], "running", errno);
  }
  const pid_t Child = ::fork();
  if (Child < 0) {
    const int Error = errno;
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    Fail(Argv[0], "running", Error);
  }
  if (Child == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::pthread_sigmask(SIG_SETMASK, &Held.Previous(), nullptr);
    const int Null = ::open("/dev/null", O_RDONLY);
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
  // Both sides set the group, so that it exists before either goes on.
  ::setpgid(Child, Child);
  ::close(Pipe[1]);
  int StartError = 0;
  ssize_t Count;
  do {
    Count = ::read(Pipe[0], &StartError, sizeof(StartError));
  } while (Count < 0 && errno == EINTR);
  ::close(Pipe[0]);
  const Ending End = Await(Child, Held, TimeBound, Argv[0]);
  if (End.Interrupt != 0) {
    throw ProgramInterrupted{End.Interrupt};
  }
  if (Count == sizeof(StartError)) {
    return {false, StartError, false, 0, std::nullopt};
  }
  if (End.TimedOut) {
    return {true, 0, false, SIGKILL, TimeBound};
  }
  if (WIFEXITED(End.Status)) {
    return {true, 0, true, WEXITSTATUS(End.Status), std::nullopt};
  }
  return {true, 0, false, WTERMSIG(End.Status), std::nullopt};
}
