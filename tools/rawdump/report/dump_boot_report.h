// info's view of the trailer: for each dumped range the type the dump boot's
// firmware gave it, and how much of the dump that firmware held.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "tools/rawdump/image/dump_boot_firmware.h"
#include "tools/rawdump/image/dump_boot_trailer.h"

struct DumpBootSummary {
  DumpBootTrailerRead Read;
  DumpBootFirmware Firmware;  // empty without a trailer
};

// Image must be Valid().
DumpBootSummary SummarizeDumpBoot(const DumpImage &Image, const ByteView &View);

// After a blank line: the ranges and the sum, or why there is no trailer.
void PrintDumpBootFirmware(std::ostream &Out, const DumpBootSummary &Summary);

// null without a trailer; else {"Bytes", "Ranges": [{"Base", "Size", "Type",
// "Section", "Firmware"}]}, 64-bit values as "0x..." strings.
nlohmann::ordered_json DumpBootFirmwareJson(const DumpBootSummary &Summary);
