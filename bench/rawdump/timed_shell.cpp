#include "bench/rawdump/timed_shell.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

Ran Shell(const std::string &Command) {
  const auto Start = std::chrono::steady_clock::now();
  FILE *Pipe = ::popen((Command + " 2>&1").c_str(), "r");
  std::string Output;
  char Chunk[4096];
  size_t Count;
  while (Pipe != nullptr && (Count = std::fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0) {
    Output.append(Chunk, Count);
  }
  const int Status = Pipe != nullptr ? ::pclose(Pipe) : -1;
  return {Status, Output,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count()};
}

Ran Must(const std::string &Command) {
  Ran Result = Shell(Command);
  if (Result.Status != 0) {
    std::fprintf(stderr, "%s: '%s' failed:\n%s", program_invocation_short_name, Command.c_str(),
                 Result.Output.c_str());
    std::exit(1);
  }
  return Result;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}
