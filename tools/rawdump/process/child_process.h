// What RunProgram and RunPipe share: the interrupts held while children run,
// a child started in a process group of its own on the descriptors it is
// given, and what its wait status says.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/rawdump/process/program_run.h"

// Blocks SIGINT, SIGTERM and SIGHUP and reads them from a descriptor while
// children run; the previous mask comes back when it goes, and with it an
// interrupt still pending, so that the tool ends as it was asked.
class HeldInterrupts {
 public:
  explicit HeldInterrupts(const std::string &Program);
  ~HeldInterrupts();
  HeldInterrupts(const HeldInterrupts &) = delete;
  HeldInterrupts &operator=(const HeldInterrupts &) = delete;

  int Descriptor() const { return Fd_; }
  const sigset_t &Previous() const { return Previous_; }
  // The interrupt that came, or 0.
  int Taken() const;

 private:
  sigset_t Set_{};
  sigset_t Previous_{};
  int Fd_ = -1;
};

struct StartedChild {
  pid_t Pid = -1;      // its process group's too
  int StartError = 0;  // errno of a failed exec; the child has exited then
};

// Argv[0] is looked up on PATH when it holds no slash. In and Out become the
// child's stdin and stdout; -1 for /dev/null and the tool's stderr. Throws
// RawdumpError when no process can be made.
StartedChild StartChild(const std::vector<std::string> &Argv, const HeldInterrupts &Held, int In,
                        int Out);

// The wait status of Child, once it has ended; throws RawdumpError.
int WaitForChild(pid_t Child, const std::string &Program);

// What a child that started ended with.
ProgramOutcome OutcomeOfStatus(int Status);

// A descriptor that tells (POLLIN) when Child has ended; throws RawdumpError
// after killing Child's group.
int WatchChild(pid_t Child, const std::string &Program);
