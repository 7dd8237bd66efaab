#include "tools/rawdump/machine/load_options.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/rawdump/common/rawdump_error.h"

namespace {

// The UEFI global variable GUID, as efivarfs names files.
constexpr char GlobalVariableSuffix[] = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr size_t AttributesSize = 4;

// The file's bytes after efivarfs's attribute word; nothing when it does not exist.
std::optional<std::vector<uint8_t>> VariableData(const std::string &Path) {
  std::error_code Error;
  if (!std::filesystem::exists(Path, Error)) {
    return std::nullopt;
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw RawdumpError(fmt::format("cannot read '{}': {}", Path, std::strerror(errno)));
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)),
                             std::istreambuf_iterator<char>());
  if (Bytes.size() < AttributesSize) {
    return std::vector<uint8_t>{};
  }
  return std::vector<uint8_t>(Bytes.begin() + AttributesSize, Bytes.end());
}

}  // namespace

std::optional<std::vector<NumberedLoadOption>> DriverOptionsInOrder(
    const std::string &EfivarsFolder) {
  const auto Order = VariableData(EfivarsFolder + "/DriverOrder" + GlobalVariableSuffix);
  if (!Order) {
    return std::nullopt;
  }
  std::vector<NumberedLoadOption> Options;
  for (const uint16_t Number : ParseDriverOrder(*Order)) {
    const auto Bytes =
        VariableData(EfivarsFolder + fmt::format("/Driver{:04X}", Number) + GlobalVariableSuffix);
    if (!Bytes) {
      continue;
    }
    if (auto Option = ParseLoadOption(*Bytes)) {
      Options.push_back({Number, std::move(*Option)});
    }
  }
  return Options;
}
