// The trailer after a real dump: present, tied to its image, and a memory
// map that firmware could have handed out.
#pragma once

#include <string>

#include "tests/qemu/checker/dump_image.h"
#include "tests/qemu/checker/partition_file.h"

// Empty when the trailer is valid and sane; else the first miss. Summary
// gets a line saying what the trailer holds.
std::string CheckTrailer(PartitionFile &Partition, const DumpImage &Image, std::string *Summary);
