// Splits a stretch of an input into the holes its filesystem keeps and the
// rest, so that whoever reads all of it need not read what is known to be
// zeros: a saved dump keeps its zero pages as holes.
#pragma once

#include <cstdint>
#include <functional>

#include "tools/rawdump/image/byte_view.h"

// Calls Visit, in order, for each stretch of [Offset, Offset + Length) of
// View, which must lie inside it: a hole of its source (Hole true, reads as
// zeros) or bytes that may hold data. A source that cannot tell where its
// holes are is all data.
void ForEachStretch(const ByteView &View, uint64_t Offset, uint64_t Length,
                    const std::function<void(uint64_t Offset, uint64_t Length, bool Hole)> &Visit);
