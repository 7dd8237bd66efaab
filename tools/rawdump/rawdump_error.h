// A command's failure, worded where it was found, with the offset it concerns.
// Run reports it once, prefixed with the tool's name and the input's.
#pragma once

#include <stdexcept>

class RawdumpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
