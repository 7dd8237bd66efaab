/*
 * Appends nodes to one byte vector in the order of the calls, which return the builder so they can
 * be chained. End closes the path and hands out a copy; the builder keeps its bytes, so a second
 * End would add a second end node.
 */
#include "tests/fake_firmware/device_path_builder.h"

#include <cstring>

#include "uefi/device_path.h"

// Length is stored low byte first and is not compared with Body, so a test can build a malformed
// node.
DevicePathBuilder &DevicePathBuilder::Raw(uint8_t Type, uint8_t SubType, uint16_t Length,
                                          const std::vector<uint8_t> &Body) {
  Bytes_.push_back(Type);
  Bytes_.push_back(SubType);
  Bytes_.push_back(static_cast<uint8_t>(Length & 0xFF));
  Bytes_.push_back(static_cast<uint8_t>(Length >> 8));
  Bytes_.insert(Bytes_.end(), Body.begin(), Body.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::Pci(uint8_t Device, uint8_t Function) {
  // The node holds Function before Device, the reverse of the parameters. 6 is the 4-byte header
  // plus these two.
  return Raw(1, 1, 6, {Function, Device});
}

DevicePathBuilder &DevicePathBuilder::Sata(uint16_t Port) {
  // After the port come 0xFFFF, meaning no port multiplier, and a zero logical unit number.
  return Raw(3, 0x12, 10,
             {static_cast<uint8_t>(Port), static_cast<uint8_t>(Port >> 8), 0xFF, 0xFF, 0, 0});
}

DevicePathBuilder &DevicePathBuilder::HardDrive(uint32_t PartitionNumber, uint64_t Start,
                                                uint64_t Size, const EFI_GUID &Signature,
                                                uint8_t SignatureType) {
  HARDDRIVE_DEVICE_PATH Node{};
  // The 42-byte size fits the low length byte, so the high one is 0.
  Node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(Node), 0}};
  Node.PartitionNumber = PartitionNumber;
  Node.PartitionStart = Start;
  Node.PartitionSize = Size;
  std::memcpy(Node.Signature, &Signature, sizeof(Signature));
  Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  Node.SignatureType = SignatureType;
  auto *Bytes = reinterpret_cast<const uint8_t *>(&Node);
  Bytes_.insert(Bytes_.end(), Bytes, Bytes + sizeof(Node));
  return *this;
}

std::vector<uint8_t> DevicePathBuilder::End() {
  Raw(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, {});
  return Bytes_;
}
