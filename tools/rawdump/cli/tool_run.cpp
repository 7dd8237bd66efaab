#include "tools/rawdump/cli/tool_run.h"

#include "tools/rawdump/common/overloaded.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

int RunImage(const ImageRun &Run, Output &Output) {
  try {
    FileSource Input(Run.Input.Path, WritesInput(Run.Command) ? FileSource::Access::ReadWrite
                                                              : FileSource::Access::ReadOnly);
    return ::Run(Run.Input, Run.Command, Input, Output).ExitCode;
  } catch (const RawdumpError &Error) {
    return ReportUnreadInput(Run.Input, Run.Command, Output, Error).ExitCode;
  }
}

int RunOnThisMachine(const MachineCommand &Command, Output &Output) {
  auto Variables = SystemEfiVariables();
  Machine This = ThisMachine(*Variables);
  return RunMachineCommand(Command, This, Output).ExitCode;
}

// Reads no machine: a collector runs it on its tree, with no EFI.
int RunCrashesCommand(const CrashesOptions &Options, Output &Output) {
  const int ExitCode = RunCrashes(Options.Folders, Options.Json, Output.Out, Output.Err);
  Output.Out.flush();
  return ExitCode;
}

}  // namespace

int RunToolCommand(const ToolCommand &Command, Output &Output) {
  return std::visit(
      Overloaded{
          [&](const ImageRun &Run) { return RunImage(Run, Output); },
          [&](const MachineCommand &Machine) { return RunOnThisMachine(Machine, Output); },
          [&](const CrashesOptions &Options) { return RunCrashesCommand(Options, Output); },
      },
      Command);
}

std::string InputName(const ToolCommand &Command) {
  return std::visit(Overloaded{
                        [](const ImageRun &Run) { return Run.Input.Path; },
                        [](const MachineCommand &Machine) {
                          return std::visit(
                              Overloaded{
                                  [](const CheckOptions &Options) { return Options.Disk; },
                                  [](const CollectOptions &Options) { return Options.Device.Path; },
                                  [](const auto &) { return std::string(); },
                              },
                              Machine);
                        },
                        [](const CrashesOptions &) { return std::string(); },
                    },
                    Command);
}
