// The hard-drive node of a firmware device path, if it has one.
#pragma once

#include "uefi/device_path.h"

const HARDDRIVE_DEVICE_PATH *FindHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path);
