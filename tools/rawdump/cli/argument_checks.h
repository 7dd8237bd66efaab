// What the commands' arguments must be beyond what CLI11 checks, and the
// options that say where an image is read, shared by the tool and its
// commands. Each check throws CLI::ValidationError, a usage error.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rawdump/commands/image_commands.h"

uint64_t NumberArgument(const std::string &What, const std::string &Text);
uint64_t HexArgument(const std::string &What, const std::string &Text, uint64_t Largest);

// For CLI11's check(): a file named "" does not exist and cannot be made.
std::string NonEmptyName(const std::string &Text);
void RequireName(const std::string &What, const std::string &Path);

// --partition and --offset, on the tool and on each command that reads an
// image, so that each one's help shows them; one value, wherever given.
class ImageLocationArguments {
 public:
  void AddTo(CLI::App &Command);
  // Once parsed, before any command's own checks.
  void Check();
  ImageInput Input(std::string Path) const;

 private:
  uint32_t Partition_ = 0;
  std::string OffsetText_;
  std::vector<CLI::Option *> PartitionOptions_, OffsetOptions_;
  std::optional<uint32_t> CheckedPartition_;
  std::optional<uint64_t> CheckedOffset_;
};
