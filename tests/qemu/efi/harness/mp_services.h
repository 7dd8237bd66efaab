// EFI_MP_SERVICES_PROTOCOL of the PI specification (volume 2), through which
// the harness runs code on each application processor. Slots it never calls
// are opaque pointers.
#pragma once

#include "uefi/base_types.h"
#include "uefi/guid.h"

constexpr EFI_GUID EFI_MP_SERVICES_PROTOCOL_GUID = {
    0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};

using EFI_AP_PROCEDURE = VOID(EFIAPI *)(VOID *ProcedureArgument);

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI *GetNumberOfProcessors)
  (EFI_MP_SERVICES_PROTOCOL *This, UINTN *NumberOfProcessors, UINTN *NumberOfEnabledProcessors);
  VOID *GetProcessorInfo;
  VOID *StartupAllAPs;
  // With no WaitEvent the call returns once Procedure has returned on the AP.
  EFI_STATUS(EFIAPI *StartupThisAP)
  (EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
   EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds, VOID *ProcedureArgument, BOOLEAN *Finished);
  VOID *SwitchBSP;
  VOID *EnableDisableAP;
  EFI_STATUS(EFIAPI *WhoAmI)(EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber);
};
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 56);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, StartupThisAP) == 24);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 48);
