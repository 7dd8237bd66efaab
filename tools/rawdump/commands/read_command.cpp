// read: a hex dump of physical memory as the image holds it.
#include <algorithm>
#include <vector>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/image/physical_lookup.h"
#include "tools/rawdump/report/hex_dump.h"

void RunRead(const ReadOptions &Options, const ImageContext &Context) {
  RequireValid(Context.Image);
  const auto Pieces = LocatePhysical(Context.Image, Options.Address, Options.Length);
  HexDump Dump(Context.Output.Out, Options.Address);
  std::vector<uint8_t> Chunk(std::min<uint64_t>(Options.Length, uint64_t{64} * 1024));
  for (ImagePiece Piece : Pieces) {
    while (Piece.Length != 0) {
      const auto Bytes = std::span(Chunk).first(std::min<uint64_t>(Piece.Length, Chunk.size()));
      Context.Location.Image.ReadInto(Piece.Offset, Bytes);
      Dump.Feed(Bytes);
      Piece.Offset += Bytes.size();
      Piece.Length -= Bytes.size();
    }
  }
  Dump.Finish();
}
