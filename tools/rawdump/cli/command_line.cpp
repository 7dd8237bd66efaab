#include "tools/rawdump/cli/command_line.h"

#include <algorithm>
#include <vector>

#include "tools/rawdump/cli/command_parsers.h"
#include "tools/rawdump/common/exit_code.h"

std::variant<ToolCommand, int> ParseCommandLine(int Argc, const char *const *Argv) {
  CLI::App App(
      "Reads, checks, saves and converts the raw memory dumps that the offline dump driver "
      "writes to its GPT partition. IMAGE is the partition (a device or an image of it), or a "
      "whole disk, whose dump partition is found by its type. An output named - is stdout. On "
      "the machine itself, status, arm and disarm read and set the crash variables, and check "
      "says whether the dump partition can hold this machine's memory; at boot, collect saves "
      "a dump into the crash folder as kdump-tools does.\n"
      "Exit codes: 0 valid or done, 1 a broken image or an I/O error, 2 a usage error, 3 no "
      "complete dump on the partition, 4 collect saved the dump, but not all of it as asked "
      "(makedumpfile missing or failed).",
      "rawdump");
  App.require_subcommand(1);
  App.set_version_flag("--version", "rawdump " RAWDUMP_VERSION);
  ImageLocationArguments Location;
  Location.AddTo(App);
  // In the order --help lists them.
  const std::vector<CommandParser> Commands{AddInfo(App, Location),
                                            AddVerify(App, Location),
                                            AddExtract(App, Location),
                                            AddRead(App, Location),
                                            AddToElf(App, Location),
                                            AddSave(App, Location),
                                            AddClear(App, Location),
                                            AddScan(App),
                                            AddStatus(App),
                                            AddArm(App),
                                            AddDisarm(App),
                                            AddKeepVmcoreinfo(App),
                                            AddCheck(App),
                                            AddCollect(App, Location),
                                            AddCrashes(App),
                                            AddPstore(App)};
  try {
    App.parse(Argc, Argv);
    Location.Check();
    const auto Given = std::find_if(Commands.begin(), Commands.end(),
                                    [](const CommandParser &P) { return P.Command->parsed(); });
    return Given->Parsed();
  } catch (const CLI::ParseError &Error) {
    // Help and --version end here with 0; every usage error is one code for scripts.
    return App.exit(Error) == 0 ? ExitOk : ExitUsage;
  }
}
