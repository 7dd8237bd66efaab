/*
 * Implements three stores behind one interface: chunks in memory, a file, and a write cache over
 * another store. The first two apply a write at once. The cache queues writes, lays them over the
 * medium's bytes on a read, and passes them on in Flush or LosePower. Transfers are split or
 * repeated until the whole length is done, and file errors are thrown as exceptions.
 */
#include "tests/fake_firmware/disk_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

std::vector<uint8_t> DiskStorage::Read(uint64_t Offset, uint64_t Length) const {
  std::vector<uint8_t> Bytes(Length);
  Read(Offset, Length, Bytes.data());
  return Bytes;
}

// Handles one chunk per turn. 0x20 bytes at 0xFFFF0 take 0x10 from the end of chunk 0 and 0x10
// from the start of chunk 1. A missing chunk is not created by reading.
void SparseMemoryStorage::Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const {
  while (Length != 0) {
    const uint64_t Chunk = Offset / ChunkSize;
    const uint64_t Within = Offset % ChunkSize;
    const uint64_t Count = std::min(Length, ChunkSize - Within);
    auto It = Chunks_.find(Chunk);
    if (It == Chunks_.end()) {
      std::memset(Out, 0, Count);
    } else {
      std::memcpy(Out, It->second.data() + Within, Count);
    }
    Offset += Count;
    Out += Count;
    Length -= Count;
  }
}

void SparseMemoryStorage::Write(uint64_t Offset, uint64_t Length, const uint8_t *In) {
  while (Length != 0) {
    const uint64_t Chunk = Offset / ChunkSize;
    const uint64_t Within = Offset % ChunkSize;
    const uint64_t Count = std::min(Length, ChunkSize - Within);
    auto &Bytes = Chunks_[Chunk];
    // Fills a new chunk with zeroes and leaves an existing one as it is.
    Bytes.resize(ChunkSize);
    std::memcpy(Bytes.data() + Within, In, Count);
    Offset += Count;
    In += Count;
    Length -= Count;
  }
}

FileStorage::FileStorage(const std::string &Path)
    : Fd_(::open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
  if (Fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), Path);
  }
}

// Differs from the other constructor in leaving out O_TRUNC.
FileStorage::FileStorage(const std::string &Path, KeepContents)
    : Fd_(::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (Fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), Path);
  }
}

FileStorage::~FileStorage() { ::close(Fd_); }

void FileStorage::Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const {
  while (Length != 0) {
    // pread may return less than was asked, so the loop goes on from where it stopped.
    ssize_t Done = ::pread(Fd_, Out, Length, static_cast<off_t>(Offset));
    if (Done < 0) {
      throw std::system_error(errno, std::generic_category(), "pread");
    }
    if (Done == 0) {  // past the end of a sparse file: zeroes
      std::memset(Out, 0, Length);
      return;
    }
    Offset += Done;
    Out += Done;
    Length -= Done;
  }
}

void FileStorage::Write(uint64_t Offset, uint64_t Length, const uint8_t *In) {
  while (Length != 0) {
    ssize_t Done = ::pwrite(Fd_, In, Length, static_cast<off_t>(Offset));
    // Zero counts as a failure too, since the loop would otherwise never advance.
    if (Done <= 0) {
      throw std::system_error(errno, std::generic_category(), "pwrite");
    }
    Offset += Done;
    In += Done;
    Length -= Done;
  }
}

void WriteCacheStorage::Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const {
  Medium_->Read(Offset, Length, Out);
  // Goes from oldest to newest, so where writes overlap the latest one wins.
  for (const PendingWrite &Write : Pending_) {
    // The overlap of the two ranges. For a read of 100 to 200 and a write of 150 to 250, 50 bytes
    // land at Out + 50.
    const uint64_t Begin = std::max(Offset, Write.Offset);
    const uint64_t End = std::min(Offset + Length, Write.Offset + Write.Bytes.size());
    if (Begin < End) {
      std::memcpy(Out + (Begin - Offset), Write.Bytes.data() + (Begin - Write.Offset), End - Begin);
    }
  }
}

void WriteCacheStorage::Write(uint64_t Offset, uint64_t Length, const uint8_t *In) {
  // Takes a copy, so the caller may reuse its buffer before the flush.
  Pending_.push_back({Offset, std::vector<uint8_t>(In, In + Length)});
}

// A flush is a power loss in which no write is lost.
void WriteCacheStorage::Flush() { LosePower(0); }

void WriteCacheStorage::LosePower(size_t FirstLanding) {
  // With three writes pending and FirstLanding 1, the oldest is lost and the other two land in
  // order. A value of 3 or more loses them all.
  for (size_t Index = FirstLanding; Index < Pending_.size(); ++Index) {
    Medium_->Write(Pending_[Index].Offset, Pending_[Index].Bytes.size(),
                   Pending_[Index].Bytes.data());
  }
  Pending_.clear();
}
