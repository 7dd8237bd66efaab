// Copies an image to an output the fast way, and where a read fails, goes on
// through a SurvivingReader: the output gets every byte that reads, zeros for
// the blocks that do not, and the caller the list of those.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/image/surviving_reader.h"
#include "tools/rawdump/output/output_file.h"
#include "tools/rawdump/output/progress.h"

std::vector<UnreadableRange> CopyRescuing(const ByteView &From, uint64_t Length, OutputFile &To,
                                          Progress &Meter);
