#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/fleet/fleet_view.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/pstore_command.h"
#include "tools/rawdump/machine/readiness.h"

bool IsMachineCommand(Command Command) {
  return Command == Command::Status || Command == Command::Arm || Command == Command::Disarm ||
         Command == Command::KeepVmcoreinfo || Command == Command::Check ||
         Command == Command::Collect || Command == Command::Crashes || Command == Command::Pstore;
}

RunResult RunMachineCommand(const Config &Settings, Machine &Machine, Output &Output) {
  try {
    int ExitCode = 0;
    switch (Settings.Command) {
      case Command::Status:
        if (Settings.All) {
          ExitCode = RunStatusAll(Machine, Output, Settings.Json);
        } else {
          RunStatus(Machine, Output, Settings.Json, Settings.RequireDriver);
        }
        break;
      case Command::Arm:
        RunArm(Settings, Machine, Output);
        break;
      case Command::Disarm:
        RunDisarm(Machine, Output);
        break;
      case Command::KeepVmcoreinfo:
        RunKeepVmcoreinfo(Machine, Output);
        break;
      case Command::Check:
        ExitCode = RunCheck(Settings, Machine, Output) ? 0 : 1;
        break;
      case Command::Collect:
        ExitCode = RunCollect(Settings, Machine, Output);
        break;
      case Command::Crashes:
        ExitCode = RunCrashes(Settings.CrashTrees, Settings.Json, Output.Out, Output.Err);
        break;
      case Command::Pstore:
        ExitCode = RunPstore(Settings, Machine, Output);
        break;
      default:
        throw RawdumpError("this command reads an image, not the running machine");
    }
    Output.Out.flush();
    return {ExitCode};
  } catch (const RawdumpError &Error) {
    Output.Out.flush();
    fmt::print(Output.Err, "rawdump: {}\n", Error.what());
    return {Error.Code()};
  }
}
