#include "crashdump/partition_device_path.h"

#include "platform/firmware_services.h"

namespace {

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL &Node) {
  return static_cast<UINT16>(Node.Length[0] | (Node.Length[1] << 8));
}

bool IsEndOfPath(const EFI_DEVICE_PATH_PROTOCOL &Node) {
  return Node.Type == END_DEVICE_PATH_TYPE && Node.SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL &Node) {
  return Node.Type == MEDIA_DEVICE_PATH && Node.SubType == MEDIA_HARDDRIVE_DP;
}

bool HardDriveNodeMatches(const UINT8 *NodeBytes, UINT16 Length,
                          const EFI_GUID *UniquePartitionGuid) {
  // A shorter node does not hold the signature fields: they would lie beyond it.
  if (Length < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return false;
  }
  HARDDRIVE_DEVICE_PATH HardDrive;
  CopyMemory(&HardDrive, NodeBytes, sizeof(HardDrive));
  // An MBR signature's bytes say nothing about a GPT entry, even when they agree.
  if (HardDrive.SignatureType != SIGNATURE_TYPE_GUID) {
    return false;
  }
  EFI_GUID Signature;
  CopyMemory(&Signature, HardDrive.Signature, sizeof(Signature));
  return GuidsEqual(&Signature, UniquePartitionGuid);
}

}  // namespace

bool DevicePathNamesPartition(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                              const EFI_GUID *UniquePartitionGuid) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(DevicePath);
  UINTN Offset = 0;
  while (DevicePathWalkLimit - Offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    EFI_DEVICE_PATH_PROTOCOL Node;
    CopyMemory(&Node, Bytes + Offset, sizeof(Node));
    if (IsEndOfPath(Node)) {
      return false;
    }
    const UINT16 Length = NodeLength(Node);
    // A node shorter than its header would stall the walk; nothing after it can be trusted.
    if (Length < sizeof(Node) || Length > DevicePathWalkLimit - Offset) {
      return false;
    }
    if (IsHardDriveNode(Node) &&
        HardDriveNodeMatches(Bytes + Offset, Length, UniquePartitionGuid)) {
      return true;
    }
    Offset += Length;
  }
  return false;
}
