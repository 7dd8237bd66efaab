/*
 * Reads in large pieces while the source is sound and drops to small blocks only for a piece that
 * keeps failing. Whatever fails there is zeroed and recorded, so Consume still gets every byte
 * position in order. The record grows over successive Read calls on the same object.
 */
#include "tools/rawdump/image/surviving_reader.h"

#include <algorithm>
#include <utility>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

constexpr uint64_t PieceSize = 1 << 20;

}  // namespace

// Only RawdumpError counts as a failed read; any other exception passes straight through to the
// caller.
std::optional<std::string> SurvivingReader::TryRead(uint64_t Offset, std::span<uint8_t> Out) const {
  std::string Reason;
  for (int Attempt = 0; Attempt < Attempts; ++Attempt) {
    try {
      From_.ReadInto(Offset, Out);
      return std::nullopt;
    } catch (const RawdumpError &Error) {
      Reason = Error.what();
    }
  }
  return Reason;
}

void SurvivingReader::GiveUp(uint64_t Offset, uint64_t Length, std::string Reason) {
  // Merging looks at the last range alone, so the list is ascending and merged only if the reads
  // themselves go upwards.
  if (!Unreadable_.empty() && Unreadable_.back().Offset + Unreadable_.back().Length == Offset) {
    Unreadable_.back().Length += Length;
    return;
  }
  Unreadable_.push_back({Offset, Length, std::move(Reason)});
}

// Blocks end on the source's own page boundaries, where its sectors fail together.
void SurvivingReader::ReadBlocks(uint64_t Offset, std::span<uint8_t> Out) {
  while (!Out.empty()) {
    const uint64_t InSource = From_.Start() + Offset;
    // The first block may be short: at source offset 0x1200 it takes 0xe00 bytes, up to 0x2000,
    // and the next ones are whole.
    const auto Block = Out.first(std::min<uint64_t>(Out.size(), BlockSize - InSource % BlockSize));
    if (auto Reason = TryRead(Offset, Block)) {
      // A failed read may have left some bytes in the block, so it is cleared in full.
      std::fill(Block.begin(), Block.end(), 0);
      GiveUp(Offset, Block.size(), std::move(*Reason));
    }
    Offset += Block.size();
    Out = Out.subspan(Block.size());
  }
}

void SurvivingReader::Read(uint64_t Offset, uint64_t Length,
                           const std::function<void(std::span<const uint8_t>)> &Consume) {
  if (!From_.Contains(Offset, Length)) {
    throw RawdumpError("a read lies outside the image");
  }
  std::vector<uint8_t> Piece(std::min(Length, PieceSize));
  while (Length != 0) {
    const auto Out = std::span(Piece).first(std::min<uint64_t>(Length, Piece.size()));
    if (TryRead(Offset, Out)) {
      ReadBlocks(Offset, Out);
    }
    // The buffer is used again for the next piece, so Consume must not keep the span.
    Consume(Out);
    Offset += Out.size();
    Length -= Out.size();
  }
}
