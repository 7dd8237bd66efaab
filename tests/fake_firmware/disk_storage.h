// The bytes behind a fake disk: sparse memory for tests, a file for benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DiskStorage {
 public:
  virtual ~DiskStorage() = default;
  virtual void Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const = 0;
  virtual void Write(uint64_t Offset, uint64_t Length, const uint8_t *In) = 0;
  // Makes every write so far durable; storage without a cache has nothing to do.
  virtual void Flush() {}
  std::vector<uint8_t> Read(uint64_t Offset, uint64_t Length) const;
};

// Unwritten bytes read as zero; only written megabytes take memory.
class SparseMemoryStorage : public DiskStorage {
 public:
  void Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const override;
  void Write(uint64_t Offset, uint64_t Length, const uint8_t *In) override;
  using DiskStorage::Read;

 private:
  static constexpr uint64_t ChunkSize = 1 << 20;
  std::map<uint64_t, std::vector<uint8_t>> Chunks_;
};

// pread/pwrite on a file the storage opens (and truncates) at Path.
class FileStorage : public DiskStorage {
 public:
  explicit FileStorage(const std::string &Path);
  // Keeps the file's bytes, as a partition keeps its blocks when rewritten.
  struct KeepContents {};
  FileStorage(const std::string &Path, KeepContents);
  ~FileStorage() override;
  FileStorage(const FileStorage &) = delete;
  FileStorage &operator=(const FileStorage &) = delete;
  void Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const override;
  void Write(uint64_t Offset, uint64_t Length, const uint8_t *In) override;
  using DiskStorage::Read;
  int Descriptor() const { return Fd_; }

 private:
  int Fd_;
};

// A volatile write cache in front of other storage, as many disks have: reads
// see every write, but only a flush makes writes durable. A power loss keeps
// what was flushed and lands some of the writes made since, in any order.
class WriteCacheStorage : public DiskStorage {
 public:
  explicit WriteCacheStorage(std::shared_ptr<DiskStorage> Medium) : Medium_(std::move(Medium)) {}
  void Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const override;
  void Write(uint64_t Offset, uint64_t Length, const uint8_t *In) override;
  void Flush() override;
  using DiskStorage::Read;

  size_t PendingWrites() const { return Pending_.size(); }
  // The power goes: of the writes since the last flush, the ones from the
  // FirstLanding-th on (0 = the oldest) reach the medium, the earlier ones
  // are lost; the cache is then empty.
  void LosePower(size_t FirstLanding);
  // What the medium holds, without the cache.
  const DiskStorage &Medium() const { return *Medium_; }

 private:
  struct PendingWrite {
    uint64_t Offset;
    std::vector<uint8_t> Bytes;
  };
  std::shared_ptr<DiskStorage> Medium_;
  std::vector<PendingWrite> Pending_;
};
