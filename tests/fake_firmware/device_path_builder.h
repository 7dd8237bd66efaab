// Builds device paths node by node, as firmware lays them out in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/guid.h"

class DevicePathBuilder {
 public:
  // Hardware PCI node (type 1, subtype 1).
  DevicePathBuilder &Pci(uint8_t Device, uint8_t Function);
  // Messaging SATA node (type 3, subtype 0x12).
  DevicePathBuilder &Sata(uint16_t Port);
  // Media hard-drive node (type 4, subtype 1), 42 bytes.
  DevicePathBuilder &HardDrive(uint32_t PartitionNumber, uint64_t Start, uint64_t Size,
                               const EFI_GUID &Signature, uint8_t SignatureType = 2);
  // Any node: Length is what the header claims, Body what follows it.
  DevicePathBuilder &Raw(uint8_t Type, uint8_t SubType, uint16_t Length,
                         const std::vector<uint8_t> &Body);
  // The end-of-path node (0x7F, 0xFF), then the bytes.
  std::vector<uint8_t> End();
  // The bytes as they stand, without an end node.
  const std::vector<uint8_t> &Bytes() const { return Bytes_; }

 private:
  std::vector<uint8_t> Bytes_;
};
