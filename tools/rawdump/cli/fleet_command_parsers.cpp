// The crash records of a fleet: neither an image nor the running machine.
#include <memory>

#include "tools/rawdump/cli/command_parsers.h"

CommandParser AddCrashes(CLI::App &App) {
  auto *Crashes = App.add_subcommand(
      "crashes",
      "List the crashes that crash.json records tell of (a collector's tree, crash folders), "
      "grouped by the signature of their backtraces: how many, on which hosts and releases, "
      "first and last seen");
  auto Options = std::make_shared<CrashesOptions>();
  Crashes->add_option("DIR", Options->Folders, "Folders searched for crash.json, 4 deep")
      ->required()
      ->check(NonEmptyName);
  Crashes->add_flag("--json", Options->Json, "Print JSON");
  return {Crashes, [Options]() -> ToolCommand { return *Options; }};
}
