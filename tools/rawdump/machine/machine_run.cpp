#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/common/overloaded.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/pstore_command.h"
#include "tools/rawdump/machine/readiness.h"

RunResult RunMachineCommand(const MachineCommand &Command, Machine &Machine, Output &Output) {
  try {
    const int ExitCode = std::visit(
        Overloaded{
            [&](const StatusOptions &Options) {
              if (Options.All) {
                return RunStatusAll(Machine, Output, Options.Json);
              }
              RunStatus(Machine, Output, Options.Json, Options.RequireDriver);
              return 0;
            },
            [&](const ArmOptions &Options) {
              RunArm(Options, Machine, Output);
              return 0;
            },
            [&](const DisarmOptions &) {
              RunDisarm(Machine, Output);
              return 0;
            },
            [&](const KeepVmcoreinfoOptions &) {
              RunKeepVmcoreinfo(Machine, Output);
              return 0;
            },
            [&](const CheckOptions &Options) { return RunCheck(Options, Machine, Output) ? 0 : 1; },
            [&](const CollectOptions &Options) { return RunCollect(Options, Machine, Output); },
            [&](const PstoreOptions &Options) { return RunPstore(Options, Machine, Output); },
        },
        Command);
    Output.Out.flush();
    return {ExitCode};
  } catch (const RawdumpError &Error) {
    Output.Out.flush();
    fmt::print(Output.Err, "rawdump: {}\n", Error.what());
    return {Error.Code()};
  }
}
