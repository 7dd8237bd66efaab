// The configuration table.
#include <algorithm>

#include "tests/fake_firmware/fake_firmware.h"

EFI_STATUS FakeFirmware::InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (EFI_STATUS S = Enter("InstallConfigurationTable", Guid ? ToString(*Guid) : "");
      EFI_ERROR(S)) {
    return S;
  }
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = std::find_if(ConfigTable_.begin(), ConfigTable_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &E) { return E.VendorGuid == *Guid; });
  // A null Table asks for removal, so an unknown GUID there is EFI_NOT_FOUND. With a table, a
  // known GUID is repointed in place, which keeps one entry per GUID.
  if (Table == nullptr) {
    if (It == ConfigTable_.end()) {
      return EFI_NOT_FOUND;
    }
    ConfigTable_.erase(It);
  } else if (It != ConfigTable_.end()) {
    It->VendorTable = Table;
  } else {
    ConfigTable_.push_back({*Guid, Table});
  }
  // push_back may move the vector's storage, so the count and pointer are published again after
  // each change; otherwise ConfigurationTable could dangle.
  SystemTable_.NumberOfTableEntries = ConfigTable_.size();
  SystemTable_.ConfigurationTable = ConfigTable_.empty() ? nullptr : ConfigTable_.data();
  return EFI_SUCCESS;
}

void *FakeFirmware::FindConfigurationTable(const EFI_GUID &Guid) const {
  // Walks the published system table, not ConfigTable_, so it finds what a driver would find.
  for (UINTN Index = 0; Index < SystemTable_.NumberOfTableEntries; ++Index) {
    if (SystemTable_.ConfigurationTable[Index].VendorGuid == Guid) {
      return SystemTable_.ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}
