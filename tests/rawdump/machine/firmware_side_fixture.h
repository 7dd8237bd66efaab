// A firmware side held in memory: the variables any GUID may have, the
// Driver#### load options built as efibootmgr writes them, and an ESP as a
// folder.
#pragma once

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/rawdump/test_support.h"
#include "tools/rawdump/machine/firmware_side.h"
#include "tools/rawdump/machine/firmware_variables.h"

// {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} and {3804CF02-8538-11E2-8847-8DF16088709B}.
inline constexpr EFI_GUID GlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr EFI_GUID RecordGuid = {
    0x3804CF02, 0x8538, 0x11E2, {0x88, 0x47, 0x8D, 0xF1, 0x60, 0x88, 0x70, 0x9B}};
inline constexpr char EspGuidText[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
inline constexpr uint8_t EspGuidBytes[16] = {0x3E, 0x2D, 0x1C, 0x6F, 0x5B, 0x4A, 0x6D, 0x4C,
                                             0x8E, 0x7F, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

class MemoryFirmwareVariables : public FirmwareVariables {
 public:
  std::map<std::pair<std::string, std::string>, FirmwareVariable> Values;

  static std::string Key(const EFI_GUID &Guid) {
    return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid));
  }
  void Put(const EFI_GUID &Guid, const std::string &Name, std::vector<uint8_t> Bytes,
           uint32_t Attributes = 7) {
    Values[{Key(Guid), Name}] = {Attributes, std::move(Bytes)};
  }
  std::optional<FirmwareVariable> Read(const EFI_GUID &Guid,
                                       const std::string &Name) const override {
    auto Found = Values.find({Key(Guid), Name});
    if (Found == Values.end()) {
      return std::nullopt;
    }
    return Found->second;
  }
  std::vector<std::string> Names(const EFI_GUID &Guid) const override {
    std::vector<std::string> Found;
    for (const auto &[Which, Variable] : Values) {
      if (Which.first == Key(Guid)) {
        Found.push_back(Which.second);
      }
    }
    return Found;
  }
};

inline void AppendUtf16(std::vector<uint8_t> &Bytes, const std::string &Text) {
  for (char C : Text) {
    Bytes.push_back(static_cast<uint8_t>(C));
    Bytes.push_back(0);
  }
  Bytes.push_back(0);
  Bytes.push_back(0);
}

// EFI_LOAD_OPTION: attributes, the path's length, the description, then a
// hard-drive node (partition 1 of EspGuid), a file path node and the end node.
inline std::vector<uint8_t> DriverOptionBytes(const std::string &File, bool Active = true,
                                              uint32_t Partition = 1) {
  std::vector<uint8_t> Path = {0x04, 0x01, 42, 0};
  for (uint32_t Field : {Partition, 2048u, 0u, 65536u, 0u}) {
    for (int Byte = 0; Byte < 4; ++Byte) {
      Path.push_back(static_cast<uint8_t>(Field >> (8 * Byte)));
    }
  }
  Path.insert(Path.end(), EspGuidBytes, EspGuidBytes + 16);
  Path.push_back(0x02);  // GPT
  Path.push_back(0x02);  // GUID signature
  std::vector<uint8_t> Name;
  AppendUtf16(Name, File);
  Path.push_back(0x04);
  Path.push_back(0x04);
  Path.push_back(static_cast<uint8_t>(4 + Name.size()));
  Path.push_back(0);
  Path.insert(Path.end(), Name.begin(), Name.end());
  Path.insert(Path.end(), {0x7F, 0xFF, 4, 0});
  std::vector<uint8_t> Option = {
      Active ? uint8_t{1} : uint8_t{0},      0, 0, 0, static_cast<uint8_t>(Path.size()),
      static_cast<uint8_t>(Path.size() >> 8)};
  AppendUtf16(Option, "offline_dump");
  Option.insert(Option.end(), Path.begin(), Path.end());
  return Option;
}

// The record's 28 bytes as the driver leaves them.
inline std::vector<uint8_t> RecordBytes(uint32_t CrashContextPresent, uint32_t DumpCapable,
                                        uint32_t DumpAttempts = 0) {
  std::vector<uint8_t> Bytes(28);
  Bytes[0] = 1;
  Bytes[4] = static_cast<uint8_t>(CrashContextPresent);
  Bytes[8] = static_cast<uint8_t>(DumpCapable);
  Bytes[24] = static_cast<uint8_t>(DumpAttempts);
  return Bytes;
}

// A PE32+ image of one page with a certificate table of Certificate's bytes
// (none when empty) at 0x200.
inline std::vector<uint8_t> PeImage(const std::vector<uint8_t> &Certificate) {
  std::vector<uint8_t> Image(0x200);
  Image[0] = 'M';
  Image[1] = 'Z';
  Image[0x3C] = 0x80;
  std::memcpy(Image.data() + 0x80, "PE\0\0", 4);
  Image[0x84] = 0x64;  // machine 0x8664
  Image[0x85] = 0x86;
  Image[0x80 + 4 + 16] = 240;  // SizeOfOptionalHeader
  const size_t Optional = 0x80 + 24;
  Image[Optional] = 0x0B;
  Image[Optional + 1] = 0x02;
  Image[Optional + 108] = 16;  // NumberOfRvaAndSizes
  if (!Certificate.empty()) {
    const size_t Entry = Optional + 112 + size_t{8} * 4;
    Image[Entry + 1] = 0x02;  // at 0x200
    Image[Entry + 4] = static_cast<uint8_t>(Certificate.size());
    Image[Entry + 5] = static_cast<uint8_t>(Certificate.size() >> 8);
    Image.insert(Image.end(), Certificate.begin(), Certificate.end());
  }
  return Image;
}

// WIN_CERTIFICATE: length, revision, type, then Body bytes of zero.
inline std::vector<uint8_t> WinCertificate(uint16_t Revision, uint16_t Type, size_t Body = 24) {
  const auto Length = static_cast<uint32_t>(8 + Body);
  std::vector<uint8_t> Bytes(Length);
  std::memcpy(Bytes.data(), &Length, 4);
  std::memcpy(Bytes.data() + 4, &Revision, 2);
  std::memcpy(Bytes.data() + 6, &Type, 2);
  return Bytes;
}
