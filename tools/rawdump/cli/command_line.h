// The command line, parsed with CLI11 into a Config.
#pragma once

#include <variant>

#include "tools/rawdump/commands/rawdump.h"

// A Config to run, or the exit code of a parse that ended here (help, or a
// usage error, already printed).
std::variant<Config, int> ParseCommandLine(int Argc, const char *const *Argv);
