// The command line, parsed with CLI11 into a Config.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "tools/rawdump/rawdump.h"

// A Config to run, or the exit code of a parse that ended here (help, or a
// usage error, already printed).
std::variant<Config, int> ParseCommandLine(int Argc, const char *const *Argv);

// Decimal, or hexadecimal after 0x; nothing when Text is not wholly a number that fits.
std::optional<uint64_t> ParseNumber(std::string_view Text);
