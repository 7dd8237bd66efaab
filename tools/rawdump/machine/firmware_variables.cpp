#include "tools/rawdump/machine/firmware_variables.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// libefivar's header declares C functions without saying so.
extern "C" {
#include <efivar/efivar.h>
}

#include "tools/rawdump/common/rawdump_error.h"

namespace {

efi_guid_t LibefivarGuid(const EFI_GUID &Guid) {
  // Both structs hold the GUID's 16 bytes in the UEFI byte order.
  static_assert(sizeof(efi_guid_t) == sizeof(EFI_GUID));
  efi_guid_t Copy;
  std::memcpy(&Copy, &Guid, sizeof(Copy));
  return Copy;
}

class LibefivarFirmwareVariables : public FirmwareVariables {
 public:
  std::optional<FirmwareVariable> Read(const EFI_GUID &Guid,
                                       const std::string &Name) const override {
    uint8_t *Data = nullptr;
    size_t Size = 0;
    uint32_t Attributes = 0;
    if (efi_get_variable(LibefivarGuid(Guid), Name.c_str(), &Data, &Size, &Attributes) < 0) {
      const int Error = errno;
      if (Error == ENOENT) {
        return std::nullopt;
      }
      throw RawdumpError(fmt::format("cannot read {}: {}", Name, std::strerror(Error)));
    }
    FirmwareVariable Variable{Attributes, std::vector<uint8_t>(Data, Data + Size)};
    std::free(Data);
    return Variable;
  }

  std::vector<std::string> Names(const EFI_GUID &Guid) const override {
    const efi_guid_t Wanted = LibefivarGuid(Guid);
    std::vector<std::string> Found;
    efi_guid_t *Each = nullptr;
    char *Name = nullptr;
    int Step = 0;
    while ((Step = efi_get_next_variable_name(&Each, &Name)) > 0) {
      if (std::memcmp(Each, &Wanted, sizeof(Wanted)) == 0) {
        Found.emplace_back(Name);
      }
    }
    if (Step < 0) {
      throw RawdumpError(fmt::format("cannot list the EFI variables: {}", std::strerror(errno)));
    }
    return Found;
  }
};

}  // namespace

std::unique_ptr<FirmwareVariables> SystemFirmwareVariables() {
  return std::make_unique<LibefivarFirmwareVariables>();
}

std::string DriverOptionName(uint16_t Number) { return fmt::format("Driver{:04X}", Number); }
