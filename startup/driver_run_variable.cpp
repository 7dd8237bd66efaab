#include "startup/driver_run_variable.h"

#include "platform/firmware_services.h"

void PublishDriverRun(const OfflineDumpConfigTable &Record) {
  // The page's gap was never written: the copy carries zero there instead.
  OfflineDumpConfigTable Copy{};
  Copy.Version = Record.Version;
  Copy.CrashContextPresent = Record.CrashContextPresent;
  Copy.DumpCapable = Record.DumpCapable;
  Copy.Reserved1 = Record.Reserved1;
  Copy.DumpAttempts = Record.DumpAttempts;
  RuntimeServices->SetVariable(DriverRunVariableName, &OfflineDumpConfigTableGuid,
                               DriverRunVariableAttributes, DriverRunVariableSize, &Copy);
}
