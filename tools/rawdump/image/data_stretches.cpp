#include "tools/rawdump/image/data_stretches.h"

#include <algorithm>

void ForEachStretch(const ByteView &View, uint64_t Offset, uint64_t Length,
                    const std::function<void(uint64_t Offset, uint64_t Length, bool Hole)> &Visit) {
  const ByteSource &Source = View.Source();
  uint64_t At = View.Start() + Offset;
  const uint64_t End = At + Length;
  while (At < End) {
    const auto Extent = Source.NextData(At);
    // An empty extent before the end, or one behind At, is a file changing under the walk: what
    // is left is read, not guessed.
    if (!Extent || Extent->Start < At ||
        (Extent->End <= Extent->Start && Extent->Start < Source.Size())) {
      Visit(At - View.Start(), End - At, false);
      return;
    }
    const uint64_t DataStart = std::min(Extent->Start, End);
    if (DataStart > At) {
      Visit(At - View.Start(), DataStart - At, true);
      At = DataStart;
    }
    const uint64_t DataEnd = std::min(Extent->End, End);
    if (DataEnd > At) {
      Visit(At - View.Start(), DataEnd - At, false);
      At = DataEnd;
    }
  }
}
