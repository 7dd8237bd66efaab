// A bounds-checked window onto a ByteSource. Every read of outside bytes goes
// through it: a read that does not lie wholly inside fails cleanly, and
// structs are filled by copying bytes, never by casting them.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "tools/rawdump/image/byte_source.h"

static_assert(std::endian::native == std::endian::little, "the image is little-endian");

class ByteView {
 public:
  explicit ByteView(const ByteSource &Source) : Source_(&Source), Start_(0), Size_(Source.Size()) {}

  uint64_t Size() const { return Size_; }
  // Where the view begins in its source.
  uint64_t Start() const { return Start_; }
  const ByteSource &Source() const { return *Source_; }

  bool Contains(uint64_t Offset, uint64_t Length) const {
    return Offset <= Size_ && Length <= Size_ - Offset;
  }

  template <typename T>
  std::optional<T> ReadAt(uint64_t Offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T Value;
    if (!ReadInto(Offset, {reinterpret_cast<uint8_t *>(&Value), sizeof(T)})) {
      return std::nullopt;
    }
    return Value;
  }

  // False, with Out untouched, when the bytes are not all inside the view.
  bool ReadInto(uint64_t Offset, std::span<uint8_t> Out) const {
    if (!Contains(Offset, Out.size())) {
      return false;
    }
    Source_->Read(Start_ + Offset, Out);
    return true;
  }

  std::optional<ByteView> Slice(uint64_t Offset, uint64_t Length) const {
    if (!Contains(Offset, Length)) {
      return std::nullopt;
    }
    return ByteView(*Source_, Start_ + Offset, Length);
  }

 private:
  ByteView(const ByteSource &Source, uint64_t Start, uint64_t Size)
      : Source_(&Source), Start_(Start), Size_(Size) {}

  const ByteSource *Source_;
  uint64_t Start_;
  uint64_t Size_;
};
