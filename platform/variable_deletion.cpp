#include "platform/variable_deletion.h"

#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"

namespace {

// The variable's own attributes, or 0 when they cannot be read. Some
// firmware returns them with EFI_BUFFER_TOO_SMALL, some only with the data.
UINT32 ReadAttributes(const CHAR16 *Name, const EFI_GUID *Guid, bool *Present) {
  UINT32 Attributes = 0;
  UINTN Size = 0;
  EFI_STATUS Status = RuntimeServices->GetVariable(Name, Guid, &Attributes, &Size, nullptr);
  *Present = Status != EFI_NOT_FOUND;
  if (Status != EFI_BUFFER_TOO_SMALL || Attributes != 0) {
    return Status == EFI_BUFFER_TOO_SMALL ? Attributes : 0;
  }
  PoolBuffer Data(AllocateBuffer(Size));
  if (Data.IsNull()) {
    return 0;
  }
  Status = RuntimeServices->GetVariable(Name, Guid, &Attributes, &Size, Data.As());
  return EFI_ERROR(Status) ? 0 : Attributes;
}

}  // namespace

EFI_STATUS DeleteVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  bool Present = true;
  const UINT32 Attributes = ReadAttributes(Name, Guid, &Present);
  if (!Present) {
    return EFI_SUCCESS;
  }
  // Firmware refuses a deletion whose attributes are not the variable's own
  // (EFI_INVALID_PARAMETER): a variable left with other attributes than the
  // deleter assumed would otherwise never go.
  if (Attributes != 0) {
    const EFI_STATUS Status = RuntimeServices->SetVariable(Name, Guid, Attributes, 0, nullptr);
    if (!EFI_ERROR(Status) || Status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
  }
  // Attributes 0 delete a variable whatever it carries.
  const EFI_STATUS Status = RuntimeServices->SetVariable(Name, Guid, 0, 0, nullptr);
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}
