// makedumpfile's input without a copy of the dump: a read-only device-mapper
// linear device whose first blocks are a small file holding the ELF core's
// head (on a read-only loop device), and whose rest is the dump's memory
// where it lies on its disk. Needs the kernel's device-mapper and loop
// drivers (dm-mod and loop, in stock Debian and Ubuntu kernels) and root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/elf/elf_core.h"

// The view is made of blocks this large, every disk's logical block a divisor.
inline constexpr uint64_t ViewBlock = 4096;

// Where the view's parts lie, for a core whose data begins at DataOffset and
// an image whose first data byte is at DataStart of its disk.
struct CoreViewPlan {
  uint64_t HeadBytes;   // of the head file, ending where the disk's part begins
  uint64_t DiskOffset;  // where the disk's part begins, block-aligned
  uint64_t DiskBytes;   // to the block after the data's end

  // The place of the core's data that lets a view map it: the same offset
  // within a block as on the disk, after a gap that the disk's block fills.
  static CoreDataPlace DataPlace(uint64_t DataStart);
  static CoreViewPlan For(uint64_t DataOffset, uint64_t DataStart, uint64_t DataBytes);
};

// Why no view could be made; collect then writes the core as a file.
class CoreViewUnavailable : public RawdumpError {
  using RawdumpError::RawdumpError;
};

class CoreView {
 public:
  // HeadPath holds at least Plan.HeadBytes bytes; Disk is a descriptor of
  // the block device the dump lies on. Throws CoreViewUnavailable.
  CoreView(const std::string &HeadPath, int Disk, const CoreViewPlan &Plan);
  ~CoreView();
  CoreView(const CoreView &) = delete;
  // Why no view can be made on this machine, asked of the kernel beforehand.
  static std::optional<std::string> Unavailable();
  CoreView &operator=(const CoreView &) = delete;

  // The view's block device.
  const std::string &Path() const { return Path_; }

 private:
  void AttachHead(const std::string &HeadPath);
  void CreateMapping(int Disk, const CoreViewPlan &Plan);
  void Remove();

  std::string Name_;
  std::string Path_;
  int Head_ = -1;
  int Loop_ = -1;
  bool Mapped_ = false;
};
