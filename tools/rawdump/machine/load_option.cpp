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

// UTF-16 text of Units code units at Offset, as ASCII with '?' for the rest:
// every name this tool looks for is ASCII.
std::string Ascii(const std::vector<uint8_t> &Bytes, size_t Offset, size_t Units) {
  std::string Text;
  for (size_t Unit = 0; Unit < Units; ++Unit) {
    const auto Code = Take<uint16_t>(Bytes, Offset + 2 * Unit);
    if (Code == 0) {
      break;
    }
    Text += Code < 0x80 ? static_cast<char>(Code) : '?';
  }
  return Text;
}

std::string GuidText(const uint8_t *Bytes) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes, sizeof(Guid));
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1],
                     Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
                     Guid.Data4[7]);
}

}  // namespace

std::optional<DriverLoadOption> ParseDriverLoadOption(const std::vector<uint8_t> &Bytes) {
  constexpr size_t Head = sizeof(EFI_LOAD_OPTION_HEAD);
  if (Bytes.size() < Head) {
    return std::nullopt;
  }
  const auto Attributes = Take<uint32_t>(Bytes, 0);
  const auto PathLength = Take<uint16_t>(Bytes, 4);
  size_t Offset = Head;
  while (Offset + 2 <= Bytes.size() && Take<uint16_t>(Bytes, Offset) != 0) {
    Offset += 2;
  }
  if (Offset + 2 > Bytes.size()) {
    return std::nullopt;
  }
  DriverLoadOption Option{(Attributes & LOAD_OPTION_ACTIVE) != 0,
                          Ascii(Bytes, Head, (Offset - Head) / 2), std::nullopt, "", ""};
  size_t Node = Offset + 2;
  const size_t End = Node + PathLength;
  if (End > Bytes.size()) {
    return std::nullopt;
  }
  while (Node + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= End) {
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
      std::string Part = Ascii(Bytes, Node + 4, (Length - 4) / 2);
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
