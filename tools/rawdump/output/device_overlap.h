// Whether writing a block device would write over what the input reads: the
// same device under another node, a partition of the same disk and the disk
// itself, two loop devices on one file, the file a loop device is made of, or
// the disk under the filesystem that holds the input file. Found in sysfs.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

// Why the device Output (a block device) overlaps the input open as
// InputDescriptor, or nothing when they are apart.
std::optional<std::string> OverlapWithInput(const struct stat &Output, int InputDescriptor);
