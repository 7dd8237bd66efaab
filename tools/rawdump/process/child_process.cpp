#include "tools/rawdump/process/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

constexpr int Interrupts[] = {SIGINT, SIGTERM, SIGHUP};

[[noreturn]] void Fail(const std::string &Program, const char *What, int Error) {
  throw RawdumpError(fmt::format("{} {} failed: {}", What, Program, std::strerror(Error)));
}

}  // namespace

HeldInterrupts::HeldInterrupts(const std::string &Program) {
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

HeldInterrupts::~HeldInterrupts() {
  ::close(Fd_);
  ::pthread_sigmask(SIG_SETMASK, &Previous_, nullptr);
}

int HeldInterrupts::Taken() const {
  signalfd_siginfo Info{};
  return ::read(Fd_, &Info, sizeof(Info)) == sizeof(Info) ? static_cast<int>(Info.ssi_signo) : 0;
}

StartedChild StartChild(const std::vector<std::string> &Argv, const HeldInterrupts &Held, int In,
                        int Out) {
  std::vector<char *> Arguments;
  Arguments.reserve(Argv.size() + 1);
  for (const std::string &Word : Argv) {
    Arguments.push_back(const_cast<char *>(Word.c_str()));
  }
  Arguments.push_back(nullptr);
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
    // A tool that ignores broken pipes itself leaves its children the default.
    ::signal(SIGPIPE, SIG_DFL);
    const int Input = In >= 0 ? In : ::open("/dev/null", O_RDONLY);
    if (Input >= 0) {
      ::dup2(Input, STDIN_FILENO);
    }
    ::dup2(Out >= 0 ? Out : STDERR_FILENO, STDOUT_FILENO);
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
  return {Child, Count == sizeof(StartError) ? StartError : 0};
}

int WaitForChild(pid_t Child, const std::string &Program) {
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0) {
    if (errno != EINTR) {
      Fail(Program, "waiting for", errno);
    }
  }
  return Status;
}

ProgramOutcome OutcomeOfStatus(int Status) {
  if (WIFEXITED(Status)) {
    return {true, 0, true, WEXITSTATUS(Status), std::nullopt};
  }
  return {true, 0, false, WTERMSIG(Status), std::nullopt};
}

int WatchChild(pid_t Child, const std::string &Program) {
  // glibc 2.36 declares pidfd_open without C linkage.
  const int Process = static_cast<int>(::syscall(SYS_pidfd_open, Child, 0));
  if (Process < 0) {
    const int Error = errno;
    ::kill(-Child, SIGKILL);
    WaitForChild(Child, Program);
    Fail(Program, "watching", Error);
  }
  return Process;
}
