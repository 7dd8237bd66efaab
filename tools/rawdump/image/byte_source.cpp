#include "tools/rawdump/image/byte_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

// Reads errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void ThrowSystemError(std::string_view What, uint64_t Offset, uint64_t Length) {
  throw RawdumpError(fmt::format("{} of {} bytes at offset {:#x} failed: {}", What, Length, Offset,
                                 std::strerror(errno)));
}

}  // namespace

void MemorySource::Read(uint64_t Offset, std::span<uint8_t> Out) const {
  std::copy_n(Bytes_.begin() + static_cast<ptrdiff_t>(Offset), Out.size(), Out.begin());
}

void MemorySource::Write(uint64_t Offset, std::span<const uint8_t> In) {
  std::copy(In.begin(), In.end(), Bytes_.begin() + static_cast<ptrdiff_t>(Offset));
}

// O_NONBLOCK so that a FIFO fails the type check below instead of waiting for
// a writer in open.
FileSource::FileSource(const std::string &Path, Access Mode)
    : Fd_(::open(Path.c_str(),
                 (Mode == Access::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK)) {
  if (Fd_ < 0) {
    throw RawdumpError(fmt::format("cannot open: {}", std::strerror(errno)));
  }
  struct stat Status {};
  if (::fstat(Fd_, &Status) != 0) {
    // Saved first because close may overwrite errno. The descriptor is closed by hand since no
    // destructor runs for an object whose constructor throws.
    const int Error = errno;
    ::close(Fd_);
    throw RawdumpError(fmt::format("cannot stat: {}", std::strerror(Error)));
  }
  if (S_ISBLK(Status.st_mode)) {
    // st_size is 0 for a device: ask the driver for the real size.
    uint64_t Bytes = 0;
    // BLKSSZGET stores an int, while BLKGETSIZE64 stores a 64-bit byte count.
    int Sector = 0;
    if (::ioctl(Fd_, BLKGETSIZE64, &Bytes) != 0 || ::ioctl(Fd_, BLKSSZGET, &Sector) != 0) {
      const int Error = errno;
      ::close(Fd_);
      throw RawdumpError(fmt::format("cannot read the device's size: {}", std::strerror(Error)));
    }
    Size_ = Bytes;
    BlockSize_ = static_cast<uint32_t>(Sector);
  } else if (S_ISREG(Status.st_mode)) {
    Size_ = static_cast<uint64_t>(Status.st_size);
  } else {
    ::close(Fd_);
    throw RawdumpError("not a regular file or a block device");
  }
  // Reads of what passed block as reads do.
  ::fcntl(Fd_, F_SETFL, ::fcntl(Fd_, F_GETFL) & ~O_NONBLOCK);
}

FileSource::~FileSource() { ::close(Fd_); }

void FileSource::Read(uint64_t Offset, std::span<uint8_t> Out) const {
  // Reads above 16 KiB bypass the 64 KiB block. What remains always fits into a fresh block,
  // provided the read lies inside Size_.
  if (Out.size() > CacheSize / 4) {
    ReadDirect(Offset, Out);
    return;
  }
  // The whole read must lie in the block. With 0x10000 bytes cached from 0x1000, 16 bytes at
  // 0x10FF8 end at 0x10008 within the block, which is a miss, and the block is reloaded from
  // 0x10FF8.
  const bool Cached = !Cache_.empty() && Offset >= CacheOffset_ &&
                      Offset - CacheOffset_ + Out.size() <= Cache_.size();
  if (!Cached) {
    CacheOffset_ = Offset;
    // Near the end of the input the block is shorter; an Offset beyond Size_ would wrap this
    // subtraction.
    Cache_.resize(std::min(CacheSize, Size_ - Offset));
    // A failed read may have filled part of the block. Clearing it keeps later reads from taking
    // those bytes for cached data.
    try {
      ReadDirect(CacheOffset_, Cache_);
    } catch (const RawdumpError &) {
      // A bad sector in the read-ahead fails only the reads that need it.
      Cache_.clear();
      ReadDirect(Offset, Out);
      return;
    }
  }
  std::copy_n(Cache_.begin() + static_cast<ptrdiff_t>(Offset - CacheOffset_), Out.size(),
              Out.begin());
}

void FileSource::ReadDirect(uint64_t Offset, std::span<uint8_t> Out) const {
  size_t Done = 0;
  while (Done < Out.size()) {
    // pread may return fewer bytes than asked, so the loop continues from where it stopped.
    const ssize_t Count =
        ::pread(Fd_, Out.data() + Done, Out.size() - Done, static_cast<off_t>(Offset + Done));
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count < 0) {
      ThrowSystemError("read", Offset, Out.size());
    }
    // Zero means end of file although the range was inside the size taken at opening; without the
    // throw the loop would never end.
    if (Count == 0) {
      throw RawdumpError(fmt::format("read of {} bytes at offset {:#x} failed: the input shrank",
                                     Out.size(), Offset));
    }
    Done += static_cast<size_t>(Count);
  }
}

std::optional<DataExtent> FileSource::NextData(uint64_t Offset) const {
  if (Offset >= Size_) {
    return DataExtent{Size_, Size_};
  }
  if (Extent_ && Offset >= Extent_->Start && Offset < Extent_->End) {
    return DataExtent{Offset, Extent_->End};
  }
  const off_t Data = ::lseek(Fd_, static_cast<off_t>(Offset), SEEK_DATA);
  if (Data < 0) {
    // ENXIO: nothing but hole from Offset to the end. Any other error: the filesystem cannot tell.
    return errno == ENXIO ? std::optional(DataExtent{Size_, Size_}) : std::nullopt;
  }
  const auto Start = std::min(static_cast<uint64_t>(Data), Size_);
  const off_t Hole = ::lseek(Fd_, Data, SEEK_HOLE);
  if (Hole < 0) {
    return std::nullopt;
  }
  Extent_ = DataExtent{Start, std::clamp(static_cast<uint64_t>(Hole), Start, Size_)};
  return Extent_;
}

void FileSource::Write(uint64_t Offset, std::span<const uint8_t> In) {
  Cache_.clear();
  Extent_.reset();
  size_t Done = 0;
  while (Done < In.size()) {
    const ssize_t Count =
        ::pwrite(Fd_, In.data() + Done, In.size() - Done, static_cast<off_t>(Offset + Done));
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      ThrowSystemError("write", Offset, In.size());
    }
    Done += static_cast<size_t>(Count);
  }
}

void FileSource::Sync() {
  if (::fsync(Fd_) != 0) {
    throw RawdumpError(fmt::format("sync failed: {}", std::strerror(errno)));
  }
}
