// The command line, parsed with CLI11 into one command and its options.
#pragma once

#include <variant>

#include "tools/rawdump/commands/image_commands.h"
#include "tools/rawdump/fleet/fleet_view.h"
#include "tools/rawdump/machine/machine_commands.h"

// A command on an image, and where the image is read.
struct ImageRun {
  ImageInput Input;
  ImageCommand Command;
};

// What the tool is asked to do: read an image, work on the running machine,
// or list the crash records of a fleet.
using ToolCommand = std::variant<ImageRun, MachineCommand, CrashesOptions>;

// A command to run, or the exit code of a parse that ended here (help, or a
// usage error, already printed).
std::variant<ToolCommand, int> ParseCommandLine(int Argc, const char *const *Argv);
