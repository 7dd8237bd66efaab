// The trailer after a real dump: present, tied to its image, and a memory
// map that firmware could have handed out.
#pragma once

#include <string>

#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/image/dump_image.h"

// Empty when the trailer after the valid Image, read from View, is valid and
// sane; else the first miss. Summary gets a line saying what it holds.
std::string CheckTrailer(const ByteView &View, const DumpImage &Image, std::string *Summary);
