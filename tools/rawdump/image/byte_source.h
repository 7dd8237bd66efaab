// Where an image's bytes come from: a file or block device, or memory (tests,
// the fuzzer). Callers go through ByteView, which checks every bound first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Bytes of a source that may hold data; what lies between two extents is a
// hole, which reads as zeros.
struct DataExtent {
  uint64_t Start, End;  // [Start, End) of the source
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Exactly Out.size() bytes at Offset, inside Size(); an I/O failure throws RawdumpError.
  virtual void Read(uint64_t Offset, std::span<uint8_t> Out) const = 0;
  virtual void Write(uint64_t Offset, std::span<const uint8_t> In) = 0;
  // Makes written bytes durable.
  virtual void Sync() = 0;
  // A device's logical block size; unknown for files and memory.
  virtual std::optional<uint32_t> BlockSize() const { return std::nullopt; }
  // A descriptor for the kernel's copy paths, or -1.
  virtual int Descriptor() const { return -1; }
  // The first extent of data at or after Offset (inside Size()), as the
  // filesystem keeps its holes (SEEK_DATA, SEEK_HOLE): {Size(), Size()} when
  // only hole follows; nothing when the source cannot tell.
  virtual std::optional<DataExtent> NextData(uint64_t Offset) const {
    static_cast<void>(Offset);
    return std::nullopt;
  }
  // Forgets what was read ahead: the next reads see what another program
  // wrote meanwhile (the header, once a lock is taken).
  virtual void Reread() const {}
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<uint8_t> Bytes) : Bytes_(Bytes) {}
  uint64_t Size() const override { return Bytes_.size(); }
  void Read(uint64_t Offset, std::span<uint8_t> Out) const override;
  void Write(uint64_t Offset, std::span<const uint8_t> In) override;
  void Sync() override {}

 private:
  std::span<uint8_t> Bytes_;
};

class FileSource : public ByteSource {
 public:
  enum class Access { ReadOnly, ReadWrite };
  // Opens Path; a failure throws RawdumpError with the system's reason.
  FileSource(const std::string &Path, Access Mode);
  ~FileSource() override;
  FileSource(const FileSource &) = delete;
  FileSource &operator=(const FileSource &) = delete;

  uint64_t Size() const override { return Size_; }
  void Read(uint64_t Offset, std::span<uint8_t> Out) const override;
  void Write(uint64_t Offset, std::span<const uint8_t> In) override;
  void Sync() override;
  std::optional<uint32_t> BlockSize() const override { return BlockSize_; }
  int Descriptor() const override { return Fd_; }
  std::optional<DataExtent> NextData(uint64_t Offset) const override;
  void Reread() const override { Cache_.clear(); }

 private:
  void ReadDirect(uint64_t Offset, std::span<uint8_t> Out) const;

  int Fd_ = -1;
  uint64_t Size_ = 0;
  std::optional<uint32_t> BlockSize_;
  // Records and GPT entries are read a few bytes at a time: serve them from
  // one read-ahead block instead of a system call each.
  static constexpr uint64_t CacheSize = uint64_t{64} * 1024;
  mutable std::vector<uint8_t> Cache_;
  mutable uint64_t CacheOffset_ = 0;
  // The extent NextData found last: SEEK_HOLE walks a file's data to its
  // end (all of a file without holes, page by page on tmpfs), so a copy
  // taken a window at a time asks once, not once a window.
  mutable std::optional<DataExtent> Extent_;
};
