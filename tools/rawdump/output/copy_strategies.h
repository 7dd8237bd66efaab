// Copies a stretch of the input into a sink the cheapest way that works:
// into a fresh file, the input's holes skipped (SEEK_DATA) and its data
// through a buffer that keeps all-zero blocks holes; elsewhere in the
// kernel (copy_file_range, then sendfile), then through a buffer for what
// the kernel declined.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/output/file_sink.h"
#include "tools/rawdump/output/progress.h"

// Shown the bytes of From at Offset as a copy reads them.
using CopyWatch = std::function<void(uint64_t Offset, std::span<const uint8_t> Bytes)>;

// Appends Length bytes of From at Offset, which the caller has checked lie
// inside it; Sink's buffer must be flushed. Into a sink that keeps holes,
// Watch (when set) is shown every byte read, which is all but the input's
// holes; the kernel's copies into anything else show it nothing.
void CopyInto(FileSink &Sink, const ByteView &From, uint64_t Offset, uint64_t Length,
              Progress &Meter, const CopyWatch &Watch = {});
