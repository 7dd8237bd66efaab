// The handle database: handles, their protocols, LocateHandleBuffer.
#include <cstring>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/device_path.h"

// The handle's value is the address of a one-byte heap block, which makes it unique and non-null.
// HandleStorage_ may move its unique_ptrs as it grows, but the bytes they own stay put, so handles
// given out earlier remain valid.
EFI_HANDLE FakeFirmware::CreateHandle() {
  HandleStorage_.push_back(std::make_unique<uint8_t>(0));
  EFI_HANDLE Handle = HandleStorage_.back().get();
  HandleOrder_.push_back(Handle);
  // Creates an empty protocol list. InstallProtocol, RemoveProtocol and LocateHandleBuffer look
  // the handle up with at(), which throws for a key that is missing.
  Protocols_[Handle];
  return Handle;
}

void FakeFirmware::InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface) {
  auto &List = Protocols_.at(Handle);
  // A second install of a GUID replaces its interface, so a handle lists each GUID at most once.
  // With duplicates, LocateHandleBuffer would return the same handle twice.
  for (auto &[Guid, Existing] : List) {
    if (Guid == Protocol) {
      Existing = Interface;
      return;
    }
  }
  List.emplace_back(Protocol, Interface);
}

void FakeFirmware::InstallDevicePath(EFI_HANDLE Handle, std::vector<uint8_t> Bytes) {
  // Exactly sized, so that a walk past the path's last byte shows under ASan.
  DevicePaths_.push_back(std::make_unique<std::vector<uint8_t>>(Bytes.begin(), Bytes.end()));
  // Each path has its own heap-held vector, so this pointer survives growth of DevicePaths_.
  InstallProtocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePaths_.back()->data());
}

void FakeFirmware::RemoveProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  auto &List = Protocols_.at(Handle);
  std::erase_if(List, [&](const auto &Entry) { return Entry.first == Protocol; });
}

EFI_STATUS FakeFirmware::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        VOID **Interface) {
  if (EFI_STATUS S = Enter("HandleProtocol", Protocol ? ToString(*Protocol) : ""); EFI_ERROR(S)) {
    return S;
  }
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An unknown handle is a caller's error here, answered with a status instead of the exception
  // at() would throw.
  auto It = Protocols_.find(Handle);
  if (It == Protocols_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &[Guid, Found] : It->second) {
    if (Guid == *Protocol) {
      *Interface = Found;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                            const EFI_GUID *Protocol, VOID *SearchKey,
                                            UINTN *NoHandles, EFI_HANDLE **Buffer) {
  (void)SearchKey;
  if (EFI_STATUS S = Enter("LocateHandleBuffer", SearchType == AllHandles ? "AllHandles" : "");
      EFI_ERROR(S)) {
    return S;
  }
  if ((SearchType != ByProtocol && SearchType != AllHandles) ||
      (SearchType == ByProtocol && Protocol == nullptr) || NoHandles == nullptr ||
      Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  for (EFI_HANDLE Handle : HandleOrder_) {
    for (auto &[Guid, Interface] : Protocols_.at(Handle)) {
      if (SearchType == AllHandles || Guid == *Protocol) {
        Found.push_back(Handle);
        break;
      }
    }
  }
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  // The caller frees the array with FreePool, so it comes from the ledger.
  VOID *Array = nullptr;
  if (EFI_STATUS S = AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Array);
      EFI_ERROR(S)) {
    return S;
  }
  std::memcpy(Array, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *NoHandles = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Array);
  return EFI_SUCCESS;
}
