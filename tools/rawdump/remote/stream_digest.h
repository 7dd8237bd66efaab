// The digests of a stream taken as it is sent, for comparison with the ones
// the collector takes of the file it wrote: SHA-256, and POSIX cksum's CRC
// for a collector that has no SHA-256 tool (cksum is the one checksum
// every POSIX system has).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class StreamDigest {
 public:
  // WithCksum: take cksum's CRC too (a table lookup a byte, so only when asked).
  explicit StreamDigest(bool WithCksum);
  ~StreamDigest();
  StreamDigest(const StreamDigest &) = delete;
  StreamDigest &operator=(const StreamDigest &) = delete;

  void Add(std::span<const uint8_t> Bytes);

  uint64_t Bytes() const { return Bytes_; }
  // 64 lowercase hex digits.
  std::string Sha256() const;
  // What "cksum < FILE" prints: "<CRC> <bytes>".
  std::string Cksum() const;

 private:
  struct Context;
  std::unique_ptr<Context> Sha_;
  bool WithCksum_;
  uint32_t Crc_ = 0;
  uint64_t Bytes_ = 0;
};
