// The firmware's driver load options as a running Linux sees them in
// efivarfs: DriverOrder and each Driver#### it names, read from their files
// there, so a test can give a folder of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/machine/load_option.h"

struct NumberedLoadOption {
  uint16_t Number = 0;
  LoadOption Option;
};

// The options DriverOrder names, in its order; an option it names that is
// missing or cannot be parsed is left out. Nothing when there is no
// DriverOrder. Throws RawdumpError when a file that exists cannot be read.
std::optional<std::vector<NumberedLoadOption>> DriverOptionsInOrder(
    const std::string &EfivarsFolder);
