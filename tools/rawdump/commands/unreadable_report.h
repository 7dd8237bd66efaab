// How save and verify --data tell of the blocks that never read: a line each
// on stderr, with the section and physical address they hold, and as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/image/surviving_reader.h"

// Outcome ends each line: ", saved as zeros", or "".
void ReportUnreadable(const ImageContext &Context, const std::vector<UnreadableRange> &Ranges,
                      std::string_view Outcome);

// [{"Offset", "DiskOffset", "Length" (hex strings), "Section" and "Address"
// (null outside memory), "Reason"}]
nlohmann::ordered_json UnreadableJson(const ImageContext &Context,
                                      const std::vector<UnreadableRange> &Ranges);

// "N unreadable ranges (0x... bytes)"
std::string UnreadableTotal(const std::vector<UnreadableRange> &Ranges);
