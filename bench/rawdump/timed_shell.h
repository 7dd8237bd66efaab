// The benchmarks' way of running a command line: through sh, its output
// and exit status kept, timed by the wall clock; and the median they
// compare.
#pragma once

#include <string>
#include <vector>

struct Ran {
  int Status;
  std::string Output;  // stdout and stderr
  double Seconds;
};

Ran Shell(const std::string &Command);
// Shell, or the bench ends with the command and its output on stderr.
Ran Must(const std::string &Command);
double Median(std::vector<double> Values);
