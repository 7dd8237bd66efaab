// Runs the command the command line asked for where it works: an image
// opened from its file, the running machine, or a fleet's crash records.
#pragma once

#include <string>

#include "tools/rawdump/cli/command_line.h"

// The exit code.
int RunToolCommand(const ToolCommand &Command, Output &Output);

// The input a command names, for messages about it; empty when it names none.
std::string InputName(const ToolCommand &Command);
