// A byte source over another that records every read made of it, and that
// may hide where the other's holes are, as a filesystem without SEEK_HOLE
// does.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/rawdump/image/byte_source.h"

class RecordingSource : public ByteSource {
 public:
  enum class Holes { Told, Hidden };
  explicit RecordingSource(const ByteSource &Inner, Holes Mode = Holes::Told)
      : Inner_(Inner), Mode_(Mode) {}

  uint64_t Size() const override { return Inner_.Size(); }
  void Read(uint64_t Offset, std::span<uint8_t> Out) const override;
  void Write(uint64_t Offset, std::span<const uint8_t> In) override;
  void Sync() override {}
  std::optional<DataExtent> NextData(uint64_t Offset) const override;

  // Of all reads made, the bytes that lay in [Offset, Offset + Length).
  uint64_t BytesReadIn(uint64_t Offset, uint64_t Length) const;
  uint64_t BytesRead() const { return BytesReadIn(0, UINT64_MAX); }

 private:
  struct Stretch {
    uint64_t Offset, Length;
  };
  const ByteSource &Inner_;
  Holes Mode_;
  mutable std::vector<Stretch> Reads_;
};
