// The tool as a library: the command line parses into a Config, and
// Run(config, input, output) does the work, so tests run it in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/linux/vmcoreinfo_source.h"

enum class Command {
  Info,
  Verify,
  Extract,
  Read,
  ToElf,
  Save,
  Clear,
  Scan,
  Status,
  Arm,
  Disarm,
  KeepVmcoreinfo,
  Check,
  Collect,
  CheckFromDump,  // check --from-dump IMAGE: reads an image, not the machine
  Crashes,        // reads crash records, neither an image nor the machine
  Pstore
};

// What check --from-dump reserves below its highest reservation, by default.
inline constexpr uint32_t DefaultMemmapMarginMib = 8;
// The most of the machine's memory check --from-dump reserves, by default:
// OVMF's dump boot needed an eighth of 512 MiB, and larger machines less.
inline constexpr uint32_t DefaultMemmapMostPercent = 25;

struct SectionExtract {
  uint32_t Index;
  std::string Path;
};

struct RangeExtract {
  uint64_t Address;
  uint64_t Length;
  std::string Path;
};

struct Config {
  Command Command = Command::Info;
  std::string ImagePath;  // names the input in messages; check's and collect's DISK, empty for all
  std::optional<uint32_t> Partition;
  std::optional<uint64_t> Offset;          // of the image in the input, instead of a GPT search
  bool Json = false;                       // info, verify, save
  bool All = false;                        // status: every readiness item too
  bool Data = false;                       // verify: read every byte too
  std::optional<std::string> ContextPath;  // extract
  std::vector<SectionExtract> Sections;    // extract
  std::vector<RangeExtract> Ranges;        // extract
  uint64_t Address = 0;                    // read
  uint64_t Length = 256;                   // read
  std::string CorePath;                    // to-elf
  VmcoreInfoSources VmcoreInfo;            // to-elf, info
  bool SearchDump = false;                 // info: VmcoreInfo's search of the dump, as to-elf does
  std::string SavePath;                    // save
  bool Force = false;                      // save
  bool Yes = false;                        // clear
  bool Wipe = false;                       // clear: the whole partition, not the header
  uint8_t ArmCapability = 1;               // arm
  std::optional<uint64_t> ArmOsData;       // arm; the running kernel's VMCOREINFO when empty
  std::optional<uint32_t> ArmRecords;      // arm; one per online CPU when empty
  bool ArmForce = false;                   // arm: though the driver did not run at this boot
  bool RequireDriver = false;              // status: fail when the driver did not run
  std::string CrashFolder = "/var/crash";  // collect
  bool KeepRaw = false;                    // collect
  // collect: where the ELF core is written when the dump cannot be read in
  // place; empty: in the new folder of the crash folder.
  std::string TemporaryFolder;
  bool ClearFile = false;                        // collect: clear an image file's header too
  std::string MakedumpfileOptions = "-c -d 31";  // collect: words, never run through a shell
  // collect: each makedumpfile run's bound; none when empty. Hours for a large
  // machine's dump read from a slow disk.
  std::optional<std::chrono::seconds> MakedumpfileTimeBound = std::chrono::hours(6);
  uint64_t MemmapMargin = uint64_t{DefaultMemmapMarginMib} << 20;  // check --from-dump
  uint32_t MemmapMostPercent = DefaultMemmapMostPercent;           // check --from-dump

  std::vector<std::string> CrashTrees;                               // crashes
  std::string PstoreFolder = "/var/lib/systemd/pstore";              // pstore
  std::string EfivarsFolder = "/sys/firmware/efi/efivars";           // pstore
  std::string PstoreState = "/var/lib/offline-dump/pstore-handled";  // pstore: the logs placed
  std::string HostTag;                            // pstore, collect: empty for the host name
  std::string MachineIdPath = "/etc/machine-id";  // pstore, collect
};

struct Output {
  std::ostream &Out;
  std::ostream &Err;
  // Draw progress on Err: it is a terminal.
  bool ShowProgress = false;
  // Asks the user a yes/no question; empty when there is no terminal to ask on.
  std::function<bool(const std::string &Question)> Confirm;
  // Where an output named "-" goes: stdout's descriptor, or -1 when Out is not a file.
  int OutDescriptor = -1;
};

struct RunResult {
  int ExitCode;
};

// Errors are reported once on Output.Err as "rawdump: 'IMAGE': ...", with
// the exit code of exit_code.h.
RunResult Run(const Config &Settings, ByteSource &Input, Output &Output);

class RawdumpError;
// Reports a failure to read the input at all (it cannot be opened, or holds
// no image where one was looked for), as JSON too when JSON was asked for.
RunResult ReportUnreadInput(const Config &Settings, Output &Output, const RawdumpError &Error);

void ReportError(std::ostream &Err, const std::string &ImagePath, std::string_view Message);
