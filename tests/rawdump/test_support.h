// Running the tool's library in memory, and the files and programs that the
// tests with real consumers (readelf, gdb, drgn, sgdisk) need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/rawdump/commands/image_commands.h"

struct ToolResult {
  int ExitCode;
  std::string Out;
  std::string Err;
};

// Input.Path defaults to "dump.img" when empty; Confirm answers clear's question.
ToolResult RunTool(std::vector<uint8_t> &Bytes, const ImageCommand &Command, ImageInput Input = {},
                   std::function<bool(const std::string &)> Confirm = {});
// OutDescriptor is where an output named "-" goes.
ToolResult RunTool(ByteSource &Source, const ImageCommand &Command, const ImageInput &Input = {},
                   int OutDescriptor = -1);

// info and to-elf as the command line gives them, but for the VMCOREINFO
// copy they look for: never that of the machine the tests run on.
InfoOptions TestInfo();
ToElfOptions TestToElf();

// The message Run prints for a failure on the default input.
std::string ErrorLine(const std::string &Message);

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string operator/(const std::string &Name) const { return (Path_ / Name).string(); }

 private:
  std::filesystem::path Path_;
};

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes);
std::vector<uint8_t> ReadFile(const std::string &Path);
std::string ReadText(const std::string &Path);
// The names in a folder, sorted; none when it is missing.
std::vector<std::string> FolderListing(const std::string &Folder);

struct ProgramResult {
  int ExitCode;
  std::string Output;  // stdout and stderr
};
ProgramResult RunProgram(const std::string &CommandLine);

// Puts Bytes at physical Address of a valid image, across its ranges.
void PokePhysical(std::vector<uint8_t> &Image, uint64_t Address, std::string_view Bytes);
