#include "tools/rawdump/machine/pe_signature.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Offsets of the PE/COFF layout: the DOS header's pointer to "PE\0\0", the
// COFF header of 20 bytes, then PE32+'s optional header, whose data
// directories start at 112; the certificate table is directory 4, its
// address a file offset.
constexpr size_t PeOffsetAt = 0x3C;
constexpr size_t CoffHeaderSize = 20;
constexpr uint16_t Pe32PlusMagic = 0x20B;
constexpr size_t DirectoryCountAt = 108;
constexpr size_t DirectoriesAt = 112;
constexpr uint64_t CertificateDirectory = 4;
constexpr uint16_t CertificateRevision2 = 0x0200;
constexpr uint16_t CertificateTypePkcsSignedData = 0x0002;

template <typename T>
bool Take(const std::vector<uint8_t> &Bytes, uint64_t Offset, T &Value) {
  if (Offset > Bytes.size() || Bytes.size() - Offset < sizeof(T)) {
    return false;
  }
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return true;
}

PeSignature NotAnImage(std::string Detail) {
  return {PeSignature::Kind::NotAnImage, std::move(Detail)};
}

}  // namespace

PeSignature ReadPeSignature(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    return {PeSignature::Kind::Unreadable, std::strerror(errno)};
  }
  const std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(File),
                                   std::istreambuf_iterator<char>()};
  uint16_t Mz = 0;
  uint32_t PeAt = 0;
  if (!Take(Bytes, 0, Mz) || Mz != 0x5A4D || !Take(Bytes, PeOffsetAt, PeAt)) {
    return NotAnImage("no MZ header");
  }
  uint32_t PeSignatureBytes = 0;
  uint16_t OptionalSize = 0;
  if (!Take(Bytes, PeAt, PeSignatureBytes) || PeSignatureBytes != 0x00004550 ||
      !Take(Bytes, uint64_t{PeAt} + 20, OptionalSize)) {
    return NotAnImage("no PE header");
  }
  const uint64_t Optional = uint64_t{PeAt} + 4 + CoffHeaderSize;
  uint16_t Magic = 0;
  uint32_t Directories = 0;
  if (!Take(Bytes, Optional, Magic) || Magic != Pe32PlusMagic ||
      !Take(Bytes, Optional + DirectoryCountAt, Directories)) {
    return NotAnImage("not PE32+");
  }
  if (Directories <= CertificateDirectory ||
      OptionalSize < DirectoriesAt + 8 * (CertificateDirectory + 1)) {
    return {PeSignature::Kind::Unsigned, "no certificate table"};
  }
  uint32_t TableAt = 0;
  uint32_t TableSize = 0;
  const uint64_t Entry = Optional + DirectoriesAt + 8 * CertificateDirectory;
  if (!Take(Bytes, Entry, TableAt) || !Take(Bytes, Entry + 4, TableSize)) {
    return NotAnImage("cut short in its data directories");
  }
  if (TableSize == 0) {
    return {PeSignature::Kind::Unsigned, "no certificate table"};
  }
  uint32_t Length = 0;
  uint16_t Revision = 0;
  uint16_t Type = 0;
  if (uint64_t{TableAt} + TableSize > Bytes.size() || !Take(Bytes, TableAt, Length) ||
      !Take(Bytes, uint64_t{TableAt} + 4, Revision) || !Take(Bytes, uint64_t{TableAt} + 6, Type) ||
      Length < 8 || Length > TableSize) {
    return NotAnImage(fmt::format("a certificate table of {} bytes at {:#x} past its end or broken",
                                  TableSize, TableAt));
  }
  if (Revision != CertificateRevision2 || Type != CertificateTypePkcsSignedData) {
    return {PeSignature::Kind::Unsigned,
            fmt::format("a certificate of revision {:#06x}, type {:#06x}: no Authenticode "
                        "signature",
                        Revision, Type)};
  }
  return {PeSignature::Kind::Signed, fmt::format("an Authenticode signature of {} bytes", Length),
          Length};
}
