// How far into the partition an image's section table reaches, whatever
// DumpSize says: for saving an image whose header is the broken part.
#pragma once

#include <cstdint>
#include <optional>

#include "tools/rawdump/image/byte_view.h"

// The end of the table itself and of every section's data that its records
// give, or nothing when a record or the data it gives lies outside Image.
std::optional<uint64_t> SectionTableExtent(const ByteView &Image, uint32_t SectionCount);
