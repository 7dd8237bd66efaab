// Reads a stretch of an image that may lie on failing sectors: a read that
// fails is tried again, then block by block, and a block that never reads is
// given as zeros and listed, so that one bad sector costs that block alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/rawdump/image/byte_view.h"

struct UnreadableRange {
  uint64_t Offset;  // in the image
  uint64_t Length;
  std::string Reason;  // the system's, of the range's first failed read
};

class SurvivingReader {
 public:
  // Each read is made this many times before it counts as failed.
  static constexpr int Attempts = 3;
  // The unit of what is given up: a page, as the kernel's page cache reads a device.
  static constexpr uint64_t BlockSize = 4096;

  explicit SurvivingReader(const ByteView &From) : From_(From) {}

  // Hands the bytes from Offset to Consume in order, Length of them in all.
  void Read(uint64_t Offset, uint64_t Length,
            const std::function<void(std::span<const uint8_t>)> &Consume);
  // In ascending order, neighbours merged.
  const std::vector<UnreadableRange> &Unreadable() const { return Unreadable_; }

 private:
  // The reason of the last failure, or nothing when Out was read.
  std::optional<std::string> TryRead(uint64_t Offset, std::span<uint8_t> Out) const;
  void ReadBlocks(uint64_t Offset, std::span<uint8_t> Out);
  void GiveUp(uint64_t Offset, uint64_t Length, std::string Reason);

  ByteView From_;
  std::vector<UnreadableRange> Unreadable_;
};
