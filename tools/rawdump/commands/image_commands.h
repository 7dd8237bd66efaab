// The commands on an image, as a library: each command's options in a struct
// of its own, and Run(input, command, source, output) doing the work, so
// tests run it in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/rawdump/commands/command_output.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/linux/vmcoreinfo_source.h"

// Where the image is read: the input as messages name it, and in it a GPT
// partition, or a byte offset instead of a GPT search.
struct ImageInput {
  std::string Path;
  std::optional<uint32_t> Partition;
  std::optional<uint64_t> Offset;
};

struct InfoOptions {
  bool Json = false;
  VmcoreInfoSources VmcoreInfo;
  bool SearchDump = false;  // VmcoreInfo's search of the dump, as to-elf does
};

struct VerifyOptions {
  bool Json = false;
  bool Data = false;  // read every byte too
};

struct SectionExtract {
  uint32_t Index;
  std::string Path;
};

struct RangeExtract {
  uint64_t Address;
  uint64_t Length;
  std::string Path;
};

struct ExtractOptions {
  std::optional<std::string> ContextPath;
  std::vector<SectionExtract> Sections;
  std::vector<RangeExtract> Ranges;
};

struct ReadOptions {
  uint64_t Address = 0;
  uint64_t Length = 256;
};

struct ToElfOptions {
  std::string CorePath;
  VmcoreInfoSources VmcoreInfo;
};

struct SaveOptions {
  std::string SavePath;
  bool Json = false;
  bool Force = false;
};

struct ClearOptions {
  bool Yes = false;
  bool Wipe = false;  // the whole partition, not the header
};

// What check --from-dump reserves below its highest reservation, by default.
inline constexpr uint32_t DefaultMemmapMarginMib = 8;
// The most of the machine's memory check --from-dump reserves, by default:
// OVMF's dump boot needed an eighth of 512 MiB, and larger machines less.
inline constexpr uint32_t DefaultMemmapMostPercent = 25;

// check --from-dump IMAGE: reads an image, not the machine.
struct CheckFromDumpOptions {
  uint64_t MemmapMargin = uint64_t{DefaultMemmapMarginMib} << 20;
  uint32_t MemmapMostPercent = DefaultMemmapMostPercent;
  std::string CrashFolder = "/var/crash";  // where collect kept the map once the dump is gone
};

// Reads no table: it is for disks whose table is lost.
struct ScanOptions {};

using ImageCommand =
    std::variant<InfoOptions, VerifyOptions, ExtractOptions, ReadOptions, ToElfOptions, SaveOptions,
                 ClearOptions, CheckFromDumpOptions, ScanOptions>;

// clear writes to its input; every other command only reads it.
bool WritesInput(const ImageCommand &Command);

// Errors are reported once on Output.Err as "rawdump: 'IMAGE': ...", with
// the exit code of exit_code.h.
RunResult Run(const ImageInput &Input, const ImageCommand &Command, ByteSource &Source,
              Output &Output);

class RawdumpError;
// Reports a failure to read the input at all (it cannot be opened, or holds
// no image where one was looked for), as JSON too when JSON was asked for.
RunResult ReportUnreadInput(const ImageInput &Input, const ImageCommand &Command, Output &Output,
                            const RawdumpError &Error);
