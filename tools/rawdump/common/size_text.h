// Sizes and counts as messages say them: never less than they are, so that
// a partition made to a size read off a message is big enough.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class Rounding { Up, Down };

// "24.1 GiB" from 1 GiB up, else "0.1 MiB", to the tenth shown: rounded up
// for what is needed, down for what is free or to spare.
std::string ReadableSize(uint64_t Bytes, Rounding Round = Rounding::Up);

// sgdisk --new's size for a partition of at least Bytes: whole MiB, rounded
// up ("+24677M"), as sgdisk takes no decimals (+24.1G made 12 KiB).
std::string SgdiskSize(uint64_t Bytes);

// "1 memory range", "2 memory ranges".
std::string Counted(uint64_t Count, std::string_view Noun);
