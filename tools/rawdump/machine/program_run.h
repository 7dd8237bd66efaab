// Runs another program with an argument vector, never through a shell, its
// output sent to stderr so that the tool's stdout stays data alone.
#pragma once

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

  bool Succeeded() const { return Started && Exited && Status == 0; }
  // "not found on PATH", "exited with status 1", "killed by signal 9".
  std::string Describe() const;
};

// Argv[0] is looked up on PATH when it holds no slash. Throws RawdumpError
// only when the process cannot be made at all.
ProgramOutcome RunProgram(const std::vector<std::string> &Argv);
