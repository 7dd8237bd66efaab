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

// Steps along a path node by node, never reading at or past the walk limit.
class NodeWalk {
 public:
  explicit NodeWalk(const EFI_DEVICE_PATH_PROTOCOL *DevicePath)
      : Bytes_(reinterpret_cast<const UINT8 *>(DevicePath)) {}

  // Reads the node at the walk's offset; false at the end node, or where no
  // well-formed node lies within the limit.
  bool Next() {
    Offset_ += Length_;
    Length_ = 0;
    if (DevicePathWalkLimit - Offset_ < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
    CopyMemory(&Node_, Bytes_ + Offset_, sizeof(Node_));
    if (IsEndOfPath(Node_)) {
      AtEnd_ = true;
      return false;
    }
    const UINT16 Length = NodeLength(Node_);
    // A node shorter than its header would stall the walk; nothing after it can be trusted.
    if (Length < sizeof(Node_) || Length > DevicePathWalkLimit - Offset_) {
      return false;
    }
    Length_ = Length;
    return true;
  }

  bool AtEnd() const { return AtEnd_; }
  const EFI_DEVICE_PATH_PROTOCOL &Node() const { return Node_; }
  const UINT8 *NodeBytes() const { return Bytes_ + Offset_; }
  UINTN Offset() const { return Offset_; }
  UINT16 Length() const { return Length_; }

 private:
  const UINT8 *Bytes_;
  UINTN Offset_ = 0;
  UINT16 Length_ = 0;
  bool AtEnd_ = false;
  EFI_DEVICE_PATH_PROTOCOL Node_ = {};
};

}  // namespace

bool DevicePathLengthBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN *Length) {
  NodeWalk Walk(DevicePath);
  while (Walk.Next()) {
  }
  if (!Walk.AtEnd()) {
    return false;
  }
  *Length = Walk.Offset();
  return true;
}

bool DevicePathNamesPartition(const EFI_DEVICE_PATH_PROTOCOL *DiskPath, UINTN DiskPathLength,
                              const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                              const EFI_GUID *UniquePartitionGuid) {
  const UINT8 *DiskBytes = reinterpret_cast<const UINT8 *>(DiskPath);
  NodeWalk Walk(DevicePath);
  while (Walk.Next()) {
    const UINTN Offset = Walk.Offset();
    if (Offset < DiskPathLength) {
      // Equal bytes include the node's length, so the next node of each path
      // starts at the same offset.
      if (Walk.Length() > DiskPathLength - Offset ||
          CompareMemory(Walk.NodeBytes(), DiskBytes + Offset, Walk.Length()) != 0) {
        return false;
      }
    } else if (IsHardDriveNode(Walk.Node()) &&
               HardDriveNodeMatches(Walk.NodeBytes(), Walk.Length(), UniquePartitionGuid)) {
      return true;
    }
  }
  return false;
}
