/*
 * Steps through a packed list of variable-length nodes by each node's own length field and returns
 * a pointer into the caller's path, not a copy.
 */
#include "tests/qemu/efi/harness/device_path_walk.h"

namespace {
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}
}  // namespace

const HARDDRIVE_DEVICE_PATH *FindHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  while (Path->Type != END_DEVICE_PATH_TYPE || Path->SubType != END_ENTIRE_DEVICE_PATH_SUBTYPE) {
    const UINT16 Length = NodeLength(Path);
    // A length below the 4-byte header cannot be a real node, and 0 would keep the walk in place
    // forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
    if (Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_HARDDRIVE_DP &&
        Length >= sizeof(HARDDRIVE_DEVICE_PATH)) {
      return reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(Path);
    }
    Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Path) + Length);
  }
  return nullptr;
}
