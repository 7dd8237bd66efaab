// Copies a stretch of the input into a sink the cheapest way that works:
// into a fresh file, the input's holes skipped (SEEK_DATA) and its data
// through a buffer that keeps all-zero blocks holes; elsewhere in the
// kernel (copy_file_range, then sendfile), then through a buffer for what
// the kernel declined.
#pragma once

#include <cstdint>

#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/output/file_sink.h"
#include "tools/rawdump/output/progress.h"

// Appends Length bytes of From at Offset, which the caller has checked lie
// inside it; Sink's buffer must be flushed.
void CopyInto(FileSink &Sink, const ByteView &From, uint64_t Offset, uint64_t Length,
              Progress &Meter);
