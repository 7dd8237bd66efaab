/*
 * Puts libefivar's C calls behind the EfiVariables interface, with one vendor GUID for every
 * access. ENOENT is kept apart from other failures: Read then returns nothing and Delete returns
 * false, while the rest becomes a RawdumpError. Read, Write and Delete don't consult Unreadable or
 * Unwritable themselves, so a caller that wants a clear reason asks those first.
 */
#include "tools/rawdump/machine/efi_variables.h"

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// libefivar's header declares C functions without saying so.
extern "C" {
#include <efivar/efivar.h>
}

#include "format/offline_dump_variables.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

constexpr const char *EfivarfsFolder = "/sys/firmware/efi/efivars";
constexpr uint32_t CrashedSystemAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

efi_guid_t VendorGuid() {
  // Both structs hold the GUID's 16 bytes in the UEFI byte order.
  static_assert(sizeof(efi_guid_t) == sizeof(EFI_GUID));
  efi_guid_t Guid;
  // The two GUID structs are unrelated types, so the bytes are copied rather than reached through
  // a cast.
  std::memcpy(&Guid, &OfflineDumpVendorGuid, sizeof(Guid));
  return Guid;
}

std::string Failure(const char *What, const std::string &Name, int Error) {
  return fmt::format("{} {}: {}", What, Name, std::strerror(Error));
}

class LibefivarVariables : public EfiVariables {
 public:
  // The checks go from the broadest cause to the narrowest, so that a machine without UEFI is not
  // told to mount efivarfs.
  std::optional<std::string> Unreadable() const override {
    if (::access("/sys/firmware/efi", F_OK) != 0) {
      return "no EFI variables on this system: it was not booted through UEFI";
    }
    struct statfs Mount {};
    // The folder can exist with nothing mounted on it, and statfs then succeeds for the filesystem
    // around it; only the magic number tells the two apart.
    if (::statfs(EfivarfsFolder, &Mount) != 0 || Mount.f_type != EFIVARFS_MAGIC) {
      return fmt::format("efivarfs is not mounted (mount -t efivarfs efivarfs {})", EfivarfsFolder);
    }
    if (efi_variables_supported() == 0) {
      return "libefivar cannot reach the EFI variables";
    }
    return std::nullopt;
  }

  std::optional<std::string> Unwritable() const override {
    if (auto Reason = Unreadable()) {
      return Reason;
    }
    if (::geteuid() != 0) {
      return "writing EFI variables needs root";
    }
    struct statvfs Mount {};
    // Only a mount known to be read-only counts as a reason: when statvfs fails, the write itself
    // is left to report the trouble.
    if (::statvfs(EfivarfsFolder, &Mount) == 0 && (Mount.f_flag & ST_RDONLY) != 0) {
      return fmt::format("efivarfs is mounted read-only (mount -o remount,rw {})", EfivarfsFolder);
    }
    return std::nullopt;
  }

  std::optional<std::vector<uint8_t>> Read(const std::string &Name) const override {
    uint8_t *Data = nullptr;
    size_t Size = 0;
    uint32_t Attributes = 0;
    if (efi_get_variable(VendorGuid(), Name.c_str(), &Data, &Size, &Attributes) < 0) {
      // Copied at once, since building the message may change errno.
      const int Error = errno;
      if (Error == ENOENT) {
        return std::nullopt;
      }
      throw RawdumpError(Failure("cannot read", Name, Error));
    }
    // The library hands over a buffer from malloc, so the bytes are copied out and the buffer is
    // released with free, not delete.
    std::vector<uint8_t> Bytes(Data, Data + Size);
    std::free(Data);
    return Bytes;
  }

  void Write(const std::string &Name, std::span<const uint8_t> Bytes) override {
    // libefivar takes a pointer to mutable bytes, which a span of const bytes cannot give.
    std::vector<uint8_t> Copy(Bytes.begin(), Bytes.end());
    if (efi_set_variable(VendorGuid(), Name.c_str(), Copy.data(), Copy.size(),
                         CrashedSystemAttributes, 0644) < 0) {
      throw RawdumpError(Failure("cannot write", Name, errno));
    }
  }

  bool Delete(const std::string &Name) override {
    if (efi_del_variable(VendorGuid(), Name.c_str()) < 0) {
      const int Error = errno;
      if (Error == ENOENT) {
        return false;
      }
      throw RawdumpError(Failure("cannot delete", Name, Error));
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<EfiVariables> SystemEfiVariables() {
  return std::make_unique<LibefivarVariables>();
}
