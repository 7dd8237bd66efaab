// Where a command writes, and what it ends with: shared by the commands on an
// image and those on the running machine.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

struct Output {
  std::ostream &Out;
  std::ostream &Err;
  // Draw progress on Err: it is a terminal.
  bool ShowProgress = false;
  // Asks the user a yes/no question; empty when there is no terminal to ask on.
  std::function<bool(const std::string &Question)> Confirm;
  // Where an output named "-" goes: stdout's descriptor, or -1 when Out is not a file.
  int OutDescriptor = -1;
};

struct RunResult {
  int ExitCode;
};

// "rawdump: 'IMAGE': Message", the one form of an error about an input.
void ReportError(std::ostream &Err, const std::string &ImagePath, std::string_view Message);
