// A small file written whole or not at all: a temporary in the same folder,
// synced, renamed over the name, and the folder synced, so that a reset
// right after leaves the old file or the new one, never a part.
#pragma once

#include <string>

// Throws RawdumpError naming the file.
void WriteSyncedFile(const std::string &Folder, const std::string &Name, const std::string &Bytes);
