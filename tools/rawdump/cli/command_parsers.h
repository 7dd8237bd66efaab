// Each command's options, added to the command line by a function of its
// own: the command's CLI11 subcommand with its options bound to a struct of
// its own, and what they make once parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "tools/rawdump/cli/argument_checks.h"
#include "tools/rawdump/cli/command_line.h"

struct CommandParser {
  CLI::App *Command;
  // Called once the command line is parsed with this command in it; throws
  // CLI::ValidationError for what CLI11's own checks cannot say.
  std::function<ToolCommand()> Parsed;
};

// The commands on an image.
CommandParser AddInfo(CLI::App &App, ImageLocationArguments &Location);
CommandParser AddVerify(CLI::App &App, ImageLocationArguments &Location);
CommandParser AddExtract(CLI::App &App, ImageLocationArguments &Location);
CommandParser AddRead(CLI::App &App, ImageLocationArguments &Location);
CommandParser AddToElf(CLI::App &App, ImageLocationArguments &Location);
CommandParser AddSave(CLI::App &App, ImageLocationArguments &Location);
CommandParser AddClear(CLI::App &App, ImageLocationArguments &Location);
CommandParser AddScan(CLI::App &App);

// The commands on the running machine. check --from-dump reads an image instead.
CommandParser AddStatus(CLI::App &App);
CommandParser AddArm(CLI::App &App);
CommandParser AddDisarm(CLI::App &App);
CommandParser AddKeepVmcoreinfo(CLI::App &App);
CommandParser AddCheck(CLI::App &App);
CommandParser AddCollect(CLI::App &App, ImageLocationArguments &Location);
CommandParser AddPstore(CLI::App &App);

// The crash records of a fleet.
CommandParser AddCrashes(CLI::App &App);
