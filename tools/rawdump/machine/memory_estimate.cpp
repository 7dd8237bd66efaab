/*
 * Adds up the firmware memory map's ranges, one folder an entry, each read from small text files
 * through FirstLine and Address. Reserved entries are only counted, and their bounds are never
 * read. One bad entry throws and gives up the whole estimate.
 */
#include "tools/rawdump/machine/memory_estimate.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "tools/rawdump/common/parse_number.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

std::string FirstLine(const std::filesystem::path &Path) {
  std::ifstream File(Path);
  std::string Line;
  // An empty file fails too, because getline then extracts nothing.
  if (!File || !std::getline(File, Line)) {
    throw RawdumpError(fmt::format("'{}': cannot be read", Path.string()));
  }
  return Line;
}

uint64_t Address(const std::filesystem::path &Path) {
  const std::string Text = FirstLine(Path);
  const auto Value = ParseNumber(Text);
  if (!Value) {
    throw RawdumpError(fmt::format("'{}': '{}' is not an address", Path.string(), Text));
  }
  return *Value;
}

}  // namespace

MemoryEstimate EstimateDumpableMemory(const std::string &Folder) {
  std::error_code Error;
  std::filesystem::directory_iterator Entries(Folder, Error);
  if (Error) {
    throw RawdumpError(
        fmt::format("'{}': {}: the memory map is not readable", Folder, Error.message()));
  }
  MemoryEstimate Estimate;
  for (const auto &Entry : Entries) {
    // Plain files beside the entry folders are passed over.
    if (!Entry.is_directory()) {
      continue;
    }
    // The kernel names both the EFI reserved type and MMIO "Reserved"; the
    // driver dumps neither, and every other type.
    if (FirstLine(Entry.path() / "type") == "Reserved") {
      ++Estimate.LeftOut;
      continue;
    }
    const uint64_t Start = Address(Entry.path() / "start");
    const uint64_t End = Address(Entry.path() / "end");
    // Without this test the unsigned subtraction below would wrap to a huge size.
    if (End < Start) {
      throw RawdumpError(fmt::format("'{}': ends at {:#x}, before its start {:#x}",
                                     Entry.path().string(), End, Start));
    }
    // The end address is inclusive: 0x1000 to 0x1fff is 0x1000 bytes.
    Estimate.Bytes += End - Start + 1;
    ++Estimate.Entries;
  }
  // A map of reserved entries alone is accepted, with Bytes at 0; only a folder without entries is
  // refused.
  if (Estimate.Entries == 0 && Estimate.LeftOut == 0) {
    throw RawdumpError(fmt::format("'{}': no memory map entries", Folder));
  }
  return Estimate;
}
