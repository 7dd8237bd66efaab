// Owns one pool buffer and frees it when the scope ends, on every path.
#pragma once

#include "platform/firmware_services.h"

class PoolBuffer {
 public:
  explicit PoolBuffer(VOID *Buffer) : Buffer_(Buffer) {}
  PoolBuffer(const PoolBuffer &) = delete;
  PoolBuffer &operator=(const PoolBuffer &) = delete;
  ~PoolBuffer() { Free(); }

  template <typename T = UINT8>
  T *As() const {
    return static_cast<T *>(Buffer_);
  }
  bool IsNull() const { return Buffer_ == nullptr; }

  // Hands the buffer to a new owner; this guard then frees nothing.
  VOID *Release() {
    VOID *Buffer = Buffer_;
    Buffer_ = nullptr;
    return Buffer;
  }

  // Takes a buffer that another call allocated, freeing the one held so far.
  VOID Reset(VOID *Buffer) {
    Free();
    Buffer_ = Buffer;
  }

 private:
  VOID Free() {
    if (Buffer_ != nullptr) {
      BootServices->FreePool(Buffer_);  // Nothing useful to do if freeing fails.
    }
  }

  VOID *Buffer_;
};
