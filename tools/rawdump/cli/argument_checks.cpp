#include "tools/rawdump/cli/argument_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/rawdump/common/parse_number.h"

namespace {

bool Given(const std::vector<CLI::Option *> &Options) {
  return std::any_of(Options.begin(), Options.end(),
                     [](const CLI::Option *Option) { return Option->count() != 0; });
}

}  // namespace

uint64_t NumberArgument(const std::string &What, const std::string &Text) {
  auto Value = ParseNumber(Text);
  if (!Value) {
    throw CLI::ValidationError(What, "'" + Text + "' is not a number (decimal, or hex after 0x)");
  }
  return *Value;
}

uint64_t HexArgument(const std::string &What, const std::string &Text, uint64_t Largest) {
  const bool Prefixed = Text.starts_with("0x") || Text.starts_with("0X");
  auto Value = ParseNumber(Prefixed ? Text : "0x" + Text);
  if (!Value || *Value > Largest) {
    throw CLI::ValidationError(What,
                               fmt::format("'{}' is not a hex number up to {:#x}", Text, Largest));
  }
  return *Value;
}

std::string NonEmptyName(const std::string &Text) {
  return Text.empty() ? std::string("an empty name names no file") : std::string();
}

void RequireName(const std::string &What, const std::string &Path) {
  if (Path.empty()) {
    throw CLI::ValidationError(What, NonEmptyName(Path));
  }
}

void ImageLocationArguments::AddTo(CLI::App &Command) {
  auto *PartitionOption = Command.add_option(
      "--partition", Partition_, "Read GPT partition N of a whole disk (1 = the first entry)");
  PartitionOption->type_name("N")->check([](const std::string &Text) {
    return Text.find_first_not_of('0') == std::string::npos
               ? std::string("GPT partitions are numbered from 1")
               : std::string();
  });
  auto *OffsetOption = Command.add_option(
      "--offset", OffsetText_,
      "Read the image from this byte offset of the input, without looking for a GPT (for a "
      "disk whose table is broken)");
  OffsetOption->type_name("BYTES")->excludes(PartitionOption);
  PartitionOptions_.push_back(PartitionOption);
  OffsetOptions_.push_back(OffsetOption);
}

void ImageLocationArguments::Check() {
  if (Given(PartitionOptions_)) {
    CheckedPartition_ = Partition_;
  }
  if (Given(OffsetOptions_)) {
    if (CheckedPartition_) {
      throw CLI::ValidationError("--offset", "reads no GPT, so --partition has no meaning");
    }
    CheckedOffset_ = NumberArgument("--offset", OffsetText_);
  }
}

ImageInput ImageLocationArguments::Input(std::string Path) const {
  return {std::move(Path), CheckedPartition_, CheckedOffset_};
}
