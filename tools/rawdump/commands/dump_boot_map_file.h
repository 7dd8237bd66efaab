// The dump boot's memory map as collect keeps it beside a saved dump, for
// check --from-dump once the partition's header is cleared: the image's
// header and section records, then its trailer, byte for byte, so that the
// trailer's own CRCs still bind it to that image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/image/dump_boot_trailer.h"
#include "tools/rawdump/image/dump_image.h"

// dump-boot-map.<stamp> in the dump's folder.
inline constexpr char DumpBootMapPrefix[] = "dump-boot-map.";

// The file's bytes; empty when the image has no trailer of its own. Image must be Valid().
std::vector<uint8_t> DumpBootMapBytes(const DumpImage &Image, const ByteView &View);

// The map's descriptors when View is such a file, else nothing.
std::optional<std::vector<DumpBootDescriptor>> ReadDumpBootMapFile(const ByteView &View);
