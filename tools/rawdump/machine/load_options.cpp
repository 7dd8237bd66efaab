#include "tools/rawdump/machine/load_options.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

// The UEFI global variable GUID, as efivarfs names files.
constexpr char GlobalVariableSuffix[] = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr size_t AttributesSize = 4;
constexpr uint32_t LoadOptionActive = 0x1;
// EFI_LOAD_OPTION: Attributes (u32), FilePathListLength (u16), then the
// description (UTF-16, NUL-terminated) and the device path.
constexpr size_t LoadOptionHeaderSize = 6;
// Device path nodes: Type, SubType (u8 each), Length (u16) first.
constexpr size_t NodeHeaderSize = 4;
constexpr uint8_t MediaType = 4;
constexpr uint8_t HardDriveSubType = 1;
constexpr uint8_t FilePathSubType = 4;
constexpr uint8_t EndType = 0x7F;
// Hard drive node: the signature's 16 bytes at 24, its type (2: GPT) at 41.
constexpr size_t HardDriveSignatureOffset = 24;
constexpr size_t HardDriveSignatureTypeOffset = 41;
constexpr size_t HardDriveNodeSize = 42;
constexpr uint8_t GptSignature = 2;

uint16_t U16(const std::vector<uint8_t> &Bytes, size_t Offset) {
  return static_cast<uint16_t>(Bytes[Offset] | (Bytes[Offset + 1] << 8));
}

// UTF-16 to UTF-8 for what names hold: the basic plane, surrogates replaced.
void AppendUtf8(std::string &Text, uint16_t Unit) {
  if (Unit >= 0xD800 && Unit <= 0xDFFF) {
    Unit = 0xFFFD;
  }
  if (Unit < 0x80) {
    Text += static_cast<char>(Unit);
  } else if (Unit < 0x800) {
    Text += static_cast<char>(0xC0 | (Unit >> 6));
    Text += static_cast<char>(0x80 | (Unit & 0x3F));
  } else {
    Text += static_cast<char>(0xE0 | (Unit >> 12));
    Text += static_cast<char>(0x80 | ((Unit >> 6) & 0x3F));
    Text += static_cast<char>(0x80 | (Unit & 0x3F));
  }
}

// UTF-16 units from Offset up to a NUL or End; the offset after the NUL, or
// nothing when there is none before End.
std::optional<size_t> Utf16Text(const std::vector<uint8_t> &Bytes, size_t Offset, size_t End,
                                std::string &Text) {
  for (; Offset + 1 < End; Offset += 2) {
    const uint16_t Unit = U16(Bytes, Offset);
    if (Unit == 0) {
      return Offset + 2;
    }
    AppendUtf8(Text, Unit);
  }
  return std::nullopt;
}

// The GUID's text from its UEFI byte order (the first three fields little-endian).
std::string GuidText(const uint8_t *Guid) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      Guid[3], Guid[2], Guid[1], Guid[0], Guid[5], Guid[4], Guid[7], Guid[6], Guid[8], Guid[9],
      Guid[10], Guid[11], Guid[12], Guid[13], Guid[14], Guid[15]);
}

// The file's bytes after efivarfs's attribute word; nothing when it does not exist.
std::optional<std::vector<uint8_t>> VariableData(const std::string &Path) {
  std::error_code Error;
  if (!std::filesystem::exists(Path, Error)) {
    return std::nullopt;
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw RawdumpError(fmt::format("cannot read '{}': {}", Path, std::strerror(errno)));
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)),
                             std::istreambuf_iterator<char>());
  if (Bytes.size() < AttributesSize) {
    return std::vector<uint8_t>{};
  }
  return std::vector<uint8_t>(Bytes.begin() + AttributesSize, Bytes.end());
}

}  // namespace

std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t> &Bytes) {
  if (Bytes.size() < LoadOptionHeaderSize) {
    return std::nullopt;
  }
  LoadOption Option;
  Option.Active = (Bytes[0] & LoadOptionActive) != 0;
  const size_t PathLength = U16(Bytes, 4);
  const auto PathStart = Utf16Text(Bytes, LoadOptionHeaderSize, Bytes.size(), Option.Description);
  if (!PathStart || *PathStart + PathLength > Bytes.size()) {
    return std::nullopt;
  }
  const size_t PathEnd = *PathStart + PathLength;
  for (size_t Node = *PathStart; Node + NodeHeaderSize <= PathEnd;) {
    const uint8_t Type = Bytes[Node];
    const uint8_t SubType = Bytes[Node + 1];
    const size_t Length = U16(Bytes, Node + 2);
    if (Length < NodeHeaderSize || Node + Length > PathEnd || Type == EndType) {
      break;
    }
    if (Type == MediaType && SubType == HardDriveSubType && Length >= HardDriveNodeSize &&
        Bytes[Node + HardDriveSignatureTypeOffset] == GptSignature) {
      Option.PartitionGuid = GuidText(&Bytes[Node + HardDriveSignatureOffset]);
    } else if (Type == MediaType && SubType == FilePathSubType) {
      Utf16Text(Bytes, Node + NodeHeaderSize, Node + Length, Option.FilePath);
    }
    Node += Length;
  }
  return Option;
}

std::optional<std::vector<LoadOption>> DriverOptionsInOrder(const std::string &EfivarsFolder) {
  const auto Order = VariableData(EfivarsFolder + "/DriverOrder" + GlobalVariableSuffix);
  if (!Order) {
    return std::nullopt;
  }
  std::vector<LoadOption> Options;
  for (size_t Offset = 0; Offset + 1 < Order->size(); Offset += 2) {
    const uint16_t Number = U16(*Order, Offset);
    const auto Bytes =
        VariableData(EfivarsFolder + fmt::format("/Driver{:04X}", Number) + GlobalVariableSuffix);
    if (!Bytes) {
      continue;
    }
    if (auto Option = ParseLoadOption(*Bytes)) {
      Option->Number = Number;
      Options.push_back(std::move(*Option));
    }
  }
  return Options;
}
