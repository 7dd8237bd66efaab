#include "tools/rawdump/machine/load_option.h"

#include <fmt/format.h>

#include <cstring>

#include "uefi/device_path.h"
#include "uefi/load_option.h"

namespace {

template <typename T>
T Take(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value{};
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
  return Value;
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

// UTF-16 units from Offset up to a NUL or End, appended to Text; the offset
// after the NUL, or nothing when there is none before End.
std::optional<size_t> Utf16Text(const std::vector<uint8_t> &Bytes, size_t Offset, size_t End,
                                std::string &Text) {
  for (; Offset + 2 <= End; Offset += 2) {
    const auto Unit = Take<uint16_t>(Bytes, Offset);
    if (Unit == 0) {
      return Offset + 2;
    }
    AppendUtf8(Text, Unit);
  }
  return std::nullopt;
}

std::string GuidText(const uint8_t *Bytes) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes, sizeof(Guid));
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1],
                     Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
                     Guid.Data4[7]);
}

}  // namespace

std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t> &Bytes) {
  constexpr size_t Head = sizeof(EFI_LOAD_OPTION_HEAD);
  if (Bytes.size() < Head) {
    return std::nullopt;
  }
  LoadOption Option;
  Option.Active = (Take<uint32_t>(Bytes, 0) & LOAD_OPTION_ACTIVE) != 0;
  const auto PathStart = Utf16Text(Bytes, Head, Bytes.size(), Option.Description);
  const size_t PathLength = Take<uint16_t>(Bytes, 4);
  if (!PathStart || *PathStart + PathLength > Bytes.size()) {
    return std::nullopt;
  }
  const size_t End = *PathStart + PathLength;
  for (size_t Node = *PathStart; Node + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= End;) {
    const uint8_t Type = Bytes[Node];
    const uint8_t SubType = Bytes[Node + 1];
    const auto Length = Take<uint16_t>(Bytes, Node + 2);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Node + Length > End) {
      return std::nullopt;
    }
    if (Type == END_DEVICE_PATH_TYPE && SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      break;
    }
    if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_HARDDRIVE_DP &&
        Length >= sizeof(HARDDRIVE_DEVICE_PATH)) {
      const auto Drive = Take<HARDDRIVE_DEVICE_PATH>(Bytes, Node);
      Option.PartitionNumber = Drive.PartitionNumber;
      if (Drive.SignatureType == SIGNATURE_TYPE_GUID) {
        Option.PartitionGuid = GuidText(Drive.Signature);
      }
    } else if (Type == MEDIA_DEVICE_PATH && SubType == MEDIA_FILEPATH_DP) {
      std::string Part;
      Utf16Text(Bytes, Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Node + Length, Part);
      // A path split over nodes reads as one, with one backslash between parts.
      if (!Option.FilePath.empty() && Option.FilePath.back() != '\\' && !Part.empty() &&
          Part.front() != '\\') {
        Option.FilePath += '\\';
      }
      Option.FilePath += Part;
    }
    Node += Length;
  }
  return Option;
}

std::vector<uint16_t> ParseDriverOrder(const std::vector<uint8_t> &Bytes) {
  std::vector<uint16_t> Order;
  for (size_t Offset = 0; Offset + 2 <= Bytes.size(); Offset += 2) {
    Order.push_back(Take<uint16_t>(Bytes, Offset));
  }
  return Order;
}
