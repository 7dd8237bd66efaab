// A page-aligned byte buffer for large reads and writes. The kernel copies
// into and out of a page-aligned buffer several times faster than into a
// std::vector's, which malloc places 16 bytes past a page boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

class AlignedBuffer {
 public:
  static constexpr size_t Alignment = 4096;

  // Size bytes, uninitialised: callers read into it before they look.
  explicit AlignedBuffer(size_t Size)
      : Bytes_(static_cast<uint8_t *>(
            std::aligned_alloc(Alignment, (Size + Alignment - 1) / Alignment * Alignment))),
        Size_(Size) {
    if (Size != 0 && !Bytes_) {
      throw std::bad_alloc();
    }
  }

  uint8_t *data() { return Bytes_.get(); }
  const uint8_t *data() const { return Bytes_.get(); }
  size_t size() const { return Size_; }
  std::span<uint8_t> Span() { return {Bytes_.get(), Size_}; }
  std::span<const uint8_t> Span() const { return {Bytes_.get(), Size_}; }
  // The first Count bytes, Count at most size().
  std::span<uint8_t> First(size_t Count) { return Span().first(Count); }

 private:
  struct Free {
    void operator()(uint8_t *Bytes) const { std::free(Bytes); }
  };
  std::unique_ptr<uint8_t[], Free> Bytes_;
  size_t Size_;
};
