// Variables: name + vendor GUID -> attributes + bytes.
#include <cstring>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/utf8_text.h"

namespace {

// Measures up to the terminating NUL, so Name must not be null; callers check that first.
std::u16string_view NameOf(const CHAR16 *Name) { return Name; }

}  // namespace

// Sets up state directly: no Enter call, no entry in VariableWrites_ and none of StoreVariable's
// attribute rules. An existing variable is replaced whatever its attributes, and empty data is
// stored rather than deleting.
void FakeFirmware::PutVariable(std::u16string_view Name, const EFI_GUID &Guid,
                               std::vector<uint8_t> Data, UINT32 Attributes) {
  Variables_[{std::u16string(Name), ToString(Guid)}] = {Attributes, std::move(Data)};
}

// Returns a copy, which later writes to the store do not change.
std::optional<FakeFirmware::Variable> FakeFirmware::FindVariable(std::u16string_view Name,
                                                                 const EFI_GUID &Guid) const {
  auto It = Variables_.find({std::u16string(Name), ToString(Guid)});
  if (It == Variables_.end()) {
    return std::nullopt;
  }
  return It->second;
}

FakeFirmware::VariableStore FakeFirmware::NonVolatileVariables() const {
  VariableStore Kept;
  for (const auto &[Key, Value] : Variables_) {
    if ((Value.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      Kept.emplace(Key, Value);
    }
  }
  return Kept;
}

EFI_STATUS FakeFirmware::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                     UINTN *DataSize, VOID *Data) {
  const EFI_STATUS Injected = Enter("GetVariable", Name ? Utf8(Name) : "");
  VariableReads_.push_back(
      {Name ? Name : u"", Guid ? *Guid : EFI_GUID{}, DataSize ? *DataSize : 0});
  // An injected failure comes after the bytes were copied: a caller that
  // uses them anyway is caught by what they say.
  const EFI_STATUS Own = ReadVariable(Name, Guid, Attributes, DataSize, Data);
  if (auto Fault = VariableReadFaults_.find(Name ? std::u16string(Name) : u"");
      Fault != VariableReadFaults_.end() && Fault->second.first != 0) {
    --Fault->second.first;
    return Fault->second.second;
  }
  return EFI_ERROR(Injected) ? Injected : Own;
}

EFI_STATUS FakeFirmware::ReadVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Variables_.find({std::u16string(NameOf(Name)), ToString(*Guid)});
  if (It == Variables_.end()) {
    return EFI_NOT_FOUND;
  }
  const Variable &V = It->second;
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    if (Attributes != nullptr && AttributesWhenTooSmall_) {
      *Attributes = V.Attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Data, V.Data.data(), V.Data.size());
  *DataSize = V.Data.size() + VariableSizeOverstatement_;
  if (Attributes != nullptr) {
    *Attributes = V.Attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                     UINTN DataSize, const VOID *Data) {
  // Stored first and logged after, so that the record carries the outcome; refused and injected
  // failures are logged too.
  EFI_STATUS Status = StoreVariable(Name, Guid, Attributes, DataSize, Data);
  VariableWrites_.push_back(
      {Name ? Name : u"", Guid ? *Guid : EFI_GUID{}, Attributes, DataSize, Status});
  return Status;
}

EFI_STATUS FakeFirmware::StoreVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                       UINTN DataSize, const VOID *Data) {
  if (EFI_STATUS S = Enter("SetVariable", Name ? Utf8(Name) : ""); EFI_ERROR(S)) {
    return S;
  }
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fault = VariableWriteFaults_.find(std::u16string(NameOf(Name)));
      Fault != VariableWriteFaults_.end() && Fault->second.first != 0) {
    --Fault->second.first;
    return Fault->second.second;
  }
  VariableKey Key{std::u16string(NameOf(Name)), ToString(*Guid)};
  auto It = Variables_.find(Key);
  // As OVMF: attributes other than the stored ones are refused, for a
  // deletion as much as for a rewrite; only attributes 0 delete regardless.
  if (It != Variables_.end() && Attributes != 0 && Attributes != It->second.Attributes) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize == 0 ||
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    if (It == Variables_.end()) {
      return EFI_NOT_FOUND;
    }
    Variables_.erase(It);
    return EFI_SUCCESS;
  }
  auto Bytes = static_cast<const uint8_t *>(Data);
  Variables_[Key] = {Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
  return EFI_SUCCESS;
}
