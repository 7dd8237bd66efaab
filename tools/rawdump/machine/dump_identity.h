// What tells one dump from another, so that collect never saves the same dump
// twice: the CRC-32 of all of the image's DumpSize bytes. Header, section
// table and records alone would not do: two crashes of one machine armed
// without registers give the same ones.
#pragma once

#include <cstdint>
#include <string>

#include "tools/rawdump/image/aligned_buffer.h"
#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/output/progress.h"

// A line of text, as collect keeps it in the dump's folder. Image must be Valid().
std::string DumpIdentity(const DumpImage &Image, const ByteView &View, Progress &Meter);

// The image's source, read through, that takes the identity on the way: a
// copy of the memory's bytes front to back reads them once for both. Its
// descriptor is hidden, so that copies read rather than leave it to the kernel.
class IdentityReadingSource : public ByteSource {
 public:
  // View is the image, read from Inner; Image must be Valid().
  IdentityReadingSource(const ByteSource &Inner, const DumpImage &Image, const ByteView &View);

  uint64_t Size() const override { return Inner_.Size(); }
  void Read(uint64_t Offset, std::span<uint8_t> Out) const override;
  void Write(uint64_t Offset, std::span<const uint8_t> In) override;
  void Sync() override {}
  std::optional<uint32_t> BlockSize() const override { return Inner_.BlockSize(); }

  // The image seen through it, as View saw it through Inner.
  ByteView Image() const;
  // DumpIdentity's line; reads whatever the copy did not.
  std::string Identity(Progress &Meter) const;

 private:
  void Take(uint64_t Offset, std::span<const uint8_t> Bytes) const;

  const ByteSource &Inner_;
  uint64_t Start_;
  uint64_t ViewSize_;
  uint64_t Size_;
  mutable uint64_t Next_;  // in Inner_: every byte before it is in Crc_
  mutable unsigned long Crc_;
};
