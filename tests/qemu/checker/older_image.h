// A small valid image, as an earlier dump would have left on the partition.
#pragma once

#include <cstdint>
#include <vector>

std::vector<std::uint8_t> MakeOlderImage();
