// What a core's note of the dump boot's memory holds: the dumped memory by
// the type of the trailer's map, or why the core has no such note.
#pragma once

#include <optional>
#include <string>

#include "tools/rawdump/image/dump_boot_firmware.h"

// Image must be Valid(); View is the image it was read from. Empty, with
// Missing saying why, when there is no trailer or too many ranges for a note.
std::optional<DumpBootFirmware> DumpBootNoteOf(const DumpImage &Image, const ByteView &View,
                                               std::string &Missing);
