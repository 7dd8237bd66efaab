#include "format/raw_dump_format.h"
#include "platform/firmware_services.h"
#include "platform/pool_buffer.h"
#include "tests/qemu/efi/common/debug_port.h"
#include "tests/qemu/efi/common/known_bytes.h"
#include "tests/qemu/efi/common/os_side_interface.h"
#include "tests/qemu/efi/harness/crashed_processors.h"
#include "tests/qemu/efi/harness/device_path_walk.h"
#include "tests/qemu/efi/harness/driver_load_option.h"
#include "tests/qemu/efi/harness/harness_actions.h"
#include "uefi/load_option.h"
#include "uefi/loaded_image.h"

namespace {

// The non-volatile bit carries the variables over the reset. UEFI allows runtime access only
// together with boot-service access.
constexpr UINT32 NonVolatileAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Long enough to hold the dump byte, short enough for the driver's read.
constexpr UINTN SetupVariableSize = 2304;
// The offset is an index, so a size equal to it would end just before the dump byte.
static_assert(SetupVariableSize > SetupDumpCapableOffset &&
              SetupVariableSize <= SetupVariableReadSize);

// Turns a status into a bool so that calls can be chained with ||. Warnings pass, since EFI_ERROR
// is true only for error codes.
bool Check(EFI_STATUS Status, const CHAR8 *What) {
  if (!EFI_ERROR(Status)) {
    return true;
  }
  DebugText("harness: ");
  DebugText(What);
  DebugText(" failed, status ");
  DebugHex(Status);
  DebugText("\n");
  return false;
}

EFI_STATUS SetCrashContext(UINT32 Records, UINT32 Attributes) {
  const UINTN Size =
      RawDumpContextRecordsOffset + static_cast<UINTN>(Records) * RawDumpContextRecordSize;
  PoolBuffer Context(AllocateZeroedBuffer(Size));
  if (Context.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Bytes = Context.As();
  CopyMemory(Bytes, &Records, sizeof(Records));
  for (UINTN Index = 4; Index < RawDumpContextRecordsOffset; ++Index) {
    Bytes[Index] = known_bytes::ContextUnusedByte;
  }
  for (UINT32 Record = 0; Record < Records; ++Record) {
    UINT8 *RecordBytes =
        Bytes + RawDumpContextRecordsOffset + static_cast<UINTN>(Record) * RawDumpContextRecordSize;
    for (UINT32 Index = 0; Index < RawDumpContextRecordSize; ++Index) {
      RecordBytes[Index] = known_bytes::ContextRecordByte(Record, Index);
    }
  }
  return RuntimeServices->SetVariable(OfflineCpuContextName, &OfflineDumpVendorGuid, Attributes,
                                      Size, Bytes);
}

EFI_STATUS SetSetupVariable(UINT8 DumpByte) {
  PoolBuffer Setup(AllocateZeroedBuffer(SetupVariableSize));
  if (Setup.IsNull()) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The other bytes keep the zeros of the allocation.
  Setup.As()[SetupDumpCapableOffset] = DumpByte;
  return RuntimeServices->SetVariable(SetupVariableName, &SetupVariableGuid, NonVolatileAttributes,
                                      SetupVariableSize, Setup.As());
}

// Goes from the running image to the device it was loaded from, and from there to that device's
// path. The node returned lies inside the firmware's own path, so the caller must not free or
// change it.
const HARDDRIVE_DEVICE_PATH *FindOwnPartition(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (!Check(BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&Image)),
             "loaded image protocol")) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (!Check(BootServices->HandleProtocol(Image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(&Path)),
             "device path of the ESP")) {
    return nullptr;
  }
  return FindHardDriveNode(Path);
}

}  // namespace

VOID RunSetup(EFI_HANDLE ImageHandle, const HarnessCommand &Command) {
  const HARDDRIVE_DEVICE_PATH *Esp = FindOwnPartition(ImageHandle);
  if (Esp == nullptr) {
    DebugText("harness: no hard-drive node for the ESP\n");
    return;
  }
  if (!Check(Command.CaptureProcessors
                 ? LeaveCrashedProcessors()
                 : SetCrashContext(Command.ContextRecords, Command.ContextAttributes),
             "OfflineCpuContext")) {
    return;
  }
  if (Command.HasCapability &&
      !Check(
          RuntimeServices->SetVariable(OfflineMemoryDumpUseCapabilityName, &OfflineDumpVendorGuid,
                                       NonVolatileAttributes, 1, &Command.Capability),
          "OfflineMemoryDumpUseCapability")) {
    return;
  }
  const UINT64 OsData = known_bytes::OsData;
  if (!Check(RuntimeServices->SetVariable(OfflineMemoryDumpOsDataName, &OfflineDumpVendorGuid,
                                          NonVolatileAttributes, sizeof(OsData), &OsData),
             "OfflineMemoryDumpOsData") ||
      !Check(SetSetupVariable(Command.SetupByte), "Setup")) {
    return;
  }

  UINT16 Order[2];
  UINTN Options = 0;
  if (Command.Probe) {
    if (!Check(SetDriverLoadOption(0, Esp, u"offline dump test probe",
                                   u"\\EFI\\offline_dump\\probe.efi"),
               "Driver0000")) {
      return;
    }
    Order[Options++] = 0;
  }
  if (!Check(SetDriverLoadOption(1, Esp, u"offline dump", u"\\EFI\\offline_dump\\offline_dump.efi"),
             "Driver0001")) {
    return;
  }
  Order[Options++] = 1;
  if (!Check(RuntimeServices->SetVariable(u"DriverOrder", &EFI_GLOBAL_VARIABLE,
                                          NonVolatileAttributes, Options * sizeof(UINT16), Order),
             "DriverOrder")) {
    return;
  }
  DebugText("harness: setup done, resetting\n");
  RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
