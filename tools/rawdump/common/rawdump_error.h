// A command's failure, worded where it was found, with the offset it concerns.
// Run reports it once, prefixed with the tool's name and the input's, and
// exits with its code.
#pragma once

#include <stdexcept>

#include "tools/rawdump/common/exit_code.h"

class RawdumpError : public std::runtime_error {
 public:
  explicit RawdumpError(const std::string &Message, int Code = ExitBroken)
      : std::runtime_error(Message), Code_(Code) {}
  int Code() const { return Code_; }

 private:
  int Code_;
};
