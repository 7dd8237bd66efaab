#include "startup/setup_option.h"

#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"

bool ReadSetupDumpCapable() {
  PoolBuffer Setup(AllocateZeroedBuffer(SetupVariableReadSize));
  if (Setup.IsNull()) {
    return false;
  }
  UINTN Size = SetupVariableReadSize;
  EFI_STATUS Status = RuntimeServices->GetVariable(SetupVariableName, &SetupVariableGuid, nullptr,
                                                   &Size, Setup.As());
  // A missing, oversized or short variable leaves the byte unread: not capable.
  if (EFI_ERROR(Status) || Size <= SetupDumpCapableOffset) {
    return false;
  }
  return Setup.As()[SetupDumpCapableOffset] == 1;
}
