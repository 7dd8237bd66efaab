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
