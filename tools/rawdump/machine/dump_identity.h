// What tells one dump from another, so that collect never saves the same dump
// twice: the CRC-32 of all of the image's DumpSize bytes. Header, section
// table and records alone would not do: two crashes of one machine armed
// without registers give the same ones.
#pragma once

#include <string>

#include "tools/rawdump/image/byte_view.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/output/progress.h"

// A line of text, as collect keeps it in the dump's folder. Image must be Valid().
std::string DumpIdentity(const DumpImage &Image, const ByteView &View, Progress &Meter);
