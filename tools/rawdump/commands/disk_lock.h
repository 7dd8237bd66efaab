// The lock that collect, clear, save and arm take before they read or change
// a dump partition, so that none of them sees a dump change under it: two
// collects never save one dump twice, a wipe never zeroes a dump being
// saved. Whoever takes it reads the header again once it holds it.
//
// It is a BSD lock (flock) on the whole disk: an image file, or the device
// of the disk, for a partition's device too. Partitioning tools and udev
// take the same lock while they change or probe a disk, so it also keeps
// them off while a dump is cleared. Two dump partitions of one disk share it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "tools/rawdump/image/byte_source.h"

class DiskLock {
 public:
  // Waits while another holds it, after saying so once on Err. A source
  // without a descriptor (memory) is no one else's to change: no lock.
  DiskLock(const ByteSource &Input, const std::string &Name, std::ostream &Err);
  ~DiskLock();
  DiskLock(const DiskLock &) = delete;
  DiskLock &operator=(const DiskLock &) = delete;
  DiskLock(DiskLock &&Other) noexcept : Fd_(Other.Fd_) { Other.Fd_ = -1; }
  DiskLock &operator=(DiskLock &&) = delete;

 private:
  int Fd_ = -1;
};

// The device name ("sdb", "nvme0n1") of the whole disk that the block device
// Major:Minor is a partition of, from the sysfs tree at Sysfs; nothing for a
// whole disk, or when sysfs does not say.
std::optional<std::string> WholeDiskName(const std::string &Sysfs, unsigned Major, unsigned Minor);

// Holds the dump partition's device open O_EXCL while it is changed, so that
// one that is mounted or held by another program is refused. The whole
// disk cannot be opened so (its other partitions are mounted on most
// machines): of a whole disk, the device the kernel shows for partition
// Number is held, or the disk itself when the kernel shows none. Files
// need no hold.
class ExclusiveHold {
 public:
  // Throws RawdumpError, saying what is in use.
  ExclusiveHold(const ByteSource &Input, std::optional<uint32_t> Number);
  ~ExclusiveHold();
  ExclusiveHold(const ExclusiveHold &) = delete;
  ExclusiveHold &operator=(const ExclusiveHold &) = delete;

 private:
  int Fd_ = -1;
};

// The device names of the partitions the kernel shows for the whole disk
// Major:Minor, by partition number, from the sysfs tree at Sysfs.
std::map<uint32_t, std::string> PartitionNames(const std::string &Sysfs, unsigned Major,
                                               unsigned Minor);
