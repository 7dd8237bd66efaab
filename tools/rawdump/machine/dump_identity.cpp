#include "tools/rawdump/machine/dump_identity.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/machine/crc32.h"

namespace {

constexpr uint64_t ChunkSize = 1 << 20;

std::string IdentityText(uint64_t Size, unsigned long Crc) {
  return fmt::format("raw image of {:#x} bytes, CRC-32 {:#010x}\n", Size, Crc);
}

unsigned long Update(unsigned long Crc, std::span<const uint8_t> Bytes) {
  return Crc32(static_cast<uint32_t>(Crc), Bytes);
}

// The CRC of View's [From, To), continuing Crc.
unsigned long CrcOf(const ByteView &View, uint64_t From, uint64_t To, unsigned long Crc,
                    Progress &Meter) {
  AlignedBuffer Chunk(std::min(To - From, ChunkSize));
  for (uint64_t Offset = From; Offset < To;) {
    const auto Piece = Chunk.First(std::min<uint64_t>(To - Offset, Chunk.size()));
    View.ReadInto(Offset, Piece);
    Crc = Update(Crc, Piece);
    Offset += Piece.size();
    Meter.Advance(Piece.size());
  }
  return Crc;
}

}  // namespace

std::string DumpIdentity(const DumpImage &Image, const ByteView &View, Progress &Meter) {
  const uint64_t Size = Image.Header->DumpSize;
  return IdentityText(Size, CrcOf(View, 0, Size, 0, Meter));
}

IdentityReadingSource::IdentityReadingSource(const ByteSource &Inner, const DumpImage &Image,
                                             const ByteView &View)
    : Inner_(Inner), Start_(View.Start()), ViewSize_(View.Size()), Size_(Image.Header->DumpSize) {
  // The header and the section table now, the memory as a copy reads it.
  const uint64_t FirstData = RawDumpFirstDataOffset(Image.Header->SectionCount);
  Progress Quiet(nullptr, "", 0);
  Crc_ = CrcOf(View, 0, FirstData, 0, Quiet);
  Next_ = Start_ + FirstData;
}

void IdentityReadingSource::Read(uint64_t Offset, std::span<uint8_t> Out) const {
  Inner_.Read(Offset, Out);
  Take(Offset, Out);
}

void IdentityReadingSource::Write(uint64_t, std::span<const uint8_t>) {
  throw RawdumpError("the dump is read, never written, while its identity is taken");
}

void IdentityReadingSource::Take(uint64_t Offset, std::span<const uint8_t> Bytes) const {
  const uint64_t End = Start_ + Size_;
  if (Offset > Next_ || Offset + Bytes.size() <= Next_ || Next_ >= End) {
    return;
  }
  const uint64_t Skip = Next_ - Offset;
  const uint64_t Count = std::min<uint64_t>(Bytes.size() - Skip, End - Next_);
  Crc_ = Update(Crc_, Bytes.subspan(Skip, Count));
  Next_ += Count;
}

ByteView IdentityReadingSource::Image() const { return *ByteView(*this).Slice(Start_, ViewSize_); }

std::string IdentityReadingSource::Identity(Progress &Meter) const {
  const ByteView Whole(Inner_);
  Crc_ = CrcOf(Whole, Next_, Start_ + Size_, Crc_, Meter);
  Next_ = Start_ + Size_;
  return IdentityText(Size_, Crc_);
}
