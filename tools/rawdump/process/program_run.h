// Runs another program with an argument vector, never through a shell, its
// output sent to stderr so that the tool's stdout stays data alone. The
// program runs in a process group of its own, within a time bound, and goes
// with the tool: an interrupt (SIGINT, SIGTERM, SIGHUP) that comes while it
// runs kills its group and is thrown as ProgramInterrupted, so that what the
// tool made is undone on the way out before the signal ends it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Options as a configuration file gives them, split at spaces and tabs;
// nothing in them is evaluated.
std::vector<std::string> SplitWords(std::string_view Text);

struct ProgramOutcome {
  bool Started;
  int StartError;  // errno of the exec, when not Started
  bool Exited;     // rather than killed by a signal
  int Status;      // the exit status, or the signal
  // Killed, with its process group, for running past its time bound.
  std::optional<std::chrono::seconds> TimedOutAfter;

  bool Succeeded() const { return Started && Exited && Status == 0; }
  // "not found on PATH", "exited with status 1", "was killed by signal 9",
  // "ran longer than its bound of 60 s and was killed".
  std::string Describe() const;
};

// Not a std::exception: no handler of errors takes it for one.
struct ProgramInterrupted {
  int Signal;
};

// Argv[0] is looked up on PATH when it holds no slash. Throws RawdumpError
// only when the process cannot be made at all, ProgramInterrupted.
ProgramOutcome RunProgram(const std::vector<std::string> &Argv,
                          std::optional<std::chrono::seconds> TimeBound = std::nullopt);
