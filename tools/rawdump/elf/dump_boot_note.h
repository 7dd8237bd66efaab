// What a core's note of the dump boot's memory holds: the dumped memory by
// the type of the trailer's map.
#pragma once

#include <optional>

#include "tools/rawdump/image/dump_boot_firmware.h"

// Image must be Valid(); View is the image it was read from. Empty when
// there is no trailer (info says why) or too many ranges for one note.
std::optional<DumpBootFirmware> DumpBootNoteOf(const DumpImage &Image, const ByteView &View);
