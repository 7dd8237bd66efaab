#include "tools/rawdump/output/rescuing_copy.h"

#include <algorithm>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

// The fast copy is tried a window at a time, so that a bad sector sends only
// the rest of its window through the slow reader.
constexpr uint64_t Window = 64ull << 20;

}  // namespace

std::vector<UnreadableRange> CopyRescuing(const ByteView &From, uint64_t Length, OutputFile &To,
                                          Progress &Meter) {
  SurvivingReader Reader(From);
  const uint64_t Start = To.Position();
  uint64_t Done = 0;
  while (Done < Length) {
    const uint64_t Step = std::min(Length - Done, Window);
    try {
      To.Copy(From, Done, Step, Meter);
    } catch (const RawdumpError &) {
      // A read or a write failed; the rest of the window is read again the slow way, and a
      // write that fails there too fails the copy.
      const uint64_t Copied = To.Position() - Start - Done;
      Reader.Read(Done + Copied, Step - Copied, [&](std::span<const uint8_t> Bytes) {
        To.Write(Bytes);
        Meter.Advance(Bytes.size());
      });
    }
    Done += Step;
  }
  return Reader.Unreadable();
}
