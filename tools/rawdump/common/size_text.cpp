#include "tools/rawdump/common/size_text.h"

#include <fmt/format.h>

namespace {

// Tenths of Unit, as "N.T".
std::string Tenths(uint64_t Bytes, uint64_t Unit, Rounding Round) {
  const unsigned __int128 Scaled = static_cast<unsigned __int128>(Bytes) * 10;
  const unsigned __int128 Tenths = (Scaled + (Round == Rounding::Up ? Unit - 1 : 0)) / Unit;
  return fmt::format("{}.{}", static_cast<uint64_t>(Tenths / 10),
                     static_cast<unsigned>(Tenths % 10));
}

}  // namespace

std::string ReadableSize(uint64_t Bytes, Rounding Round) {
  constexpr uint64_t Mib = uint64_t{1} << 20, Gib = uint64_t{1} << 30;
  return Bytes >= Gib ? Tenths(Bytes, Gib, Round) + " GiB" : Tenths(Bytes, Mib, Round) + " MiB";
}

std::string SgdiskSize(uint64_t Bytes) {
  constexpr uint64_t Mib = uint64_t{1} << 20;
  return fmt::format("+{}M", Bytes / Mib + (Bytes % Mib != 0 ? 1 : 0));
}

std::string Counted(uint64_t Count, std::string_view Noun) {
  return fmt::format("{} {}{}", Count, Noun, Count == 1 ? "" : "s");
}
