#include "tools/rawdump/cli/command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <tuple>
#include <utility>

#include "tools/rawdump/common/exit_code.h"
#include "tools/rawdump/common/parse_number.h"
#include "tools/rawdump/machine/offline_variables.h"
#include "tools/rawdump/machine/running_vmcoreinfo.h"

namespace {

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

// A file named "" does not exist and cannot be made: a usage error, before any work.
std::string NonEmptyName(const std::string &Text) {
  return Text.empty() ? std::string("an empty name names no file") : std::string();
}

void RequireName(const std::string &What, const std::string &Path) {
  if (Path.empty()) {
    throw CLI::ValidationError(What, NonEmptyName(Path));
  }
}

// A hex address, or the line /sys/kernel/vmcoreinfo prints, "0x<address> <size>".
uint64_t OsDataArgument(const std::string &Text) {
  if (Text.find(' ') == std::string::npos) {
    return HexArgument("--os-data", Text, UINT64_MAX);
  }
  auto Location = ParseVmcoreinfoLocation(Text);
  if (!Location) {
    throw CLI::ValidationError("--os-data", fmt::format("'{}' is neither a hex number nor "
                                                        "\"0x<address> <size>\"",
                                                        Text));
  }
  return Location->Address;
}

}  // namespace

std::variant<Config, int> ParseCommandLine(int Argc, const char *const *Argv) {
  CLI::App App(
      "Reads, checks, saves and converts the raw memory dumps that the offline dump driver "
      "writes to its GPT partition. IMAGE is the partition (a device or an image of it), or a "
      "whole disk, whose dump partition is found by its type. An output named - is stdout. On "
      "the machine itself, status, arm and disarm read and set the crash variables, and check "
      "says whether the dump partition can hold this machine's memory; at boot, collect saves "
      "a dump into the crash folder as kdump-tools does.\n"
      "Exit codes: 0 valid or done, 1 a broken image or an I/O error, 2 a usage error, 3 no "
      "complete dump on the partition, 4 collect saved the dump, but not all of it as asked "
      "(makedumpfile missing or failed).",
      "rawdump");
  App.require_subcommand(1);
  App.set_version_flag("--version", "rawdump " RAWDUMP_VERSION);
  Config Settings;
  uint32_t Partition = 0;
  std::string OffsetText;
  std::vector<CLI::Option *> PartitionOptions, OffsetOptions;
  // On the tool and on every command, so that each one's help shows them.
  auto AddLocation = [&](CLI::App *Command) {
    auto *PartitionOption = Command->add_option(
        "--partition", Partition, "Read GPT partition N of a whole disk (1 = the first entry)");
    PartitionOption->type_name("N")->check([](const std::string &Text) {
      return Text.find_first_not_of('0') == std::string::npos
                 ? std::string("GPT partitions are numbered from 1")
                 : std::string();
    });
    auto *OffsetOption = Command->add_option(
        "--offset", OffsetText,
        "Read the image from this byte offset of the input, without looking for a GPT (for a "
        "disk whose table is broken)");
    OffsetOption->type_name("BYTES")->excludes(PartitionOption);
    PartitionOptions.push_back(PartitionOption);
    OffsetOptions.push_back(OffsetOption);
  };
  AddLocation(&App);
  auto AddImage = [&](CLI::App *Command) {
    Command->add_option("IMAGE", Settings.ImagePath, "Partition or disk, device or image file")
        ->required()
        ->check(NonEmptyName);
    AddLocation(Command);
  };
  auto *Info = App.add_subcommand("info", "Show the header and the section table");
  AddImage(Info);
  Info->add_flag("--json", Settings.Json, "Print JSON (64-bit values as \"0x...\" strings)");
  std::string VmcoreInfoPath;
  const auto AddVmcoreInfo = [&VmcoreInfoPath](CLI::App *Command) {
    return Command
        ->add_option("--vmcoreinfo", VmcoreInfoPath,
                     "A Linux dump's VMCOREINFO text, taken when the note at OsData is not valid")
        ->type_name("FILE");
  };
  std::vector<CLI::Option *> VmcoreInfoOptions{AddVmcoreInfo(Info)};
  Info->add_flag("--search-dump", Settings.SearchDump,
                 "Without a valid VMCOREINFO elsewhere, look for the kernel's copy in the dump's "
                 "memory, as to-elf does (reads all of the dump but its holes)");

  auto *Verify = App.add_subcommand("verify", "Check every rule of the image layout");
  AddImage(Verify);
  Verify->add_flag("--json", Settings.Json, "Print JSON (64-bit values as \"0x...\" strings)");
  Verify->add_flag("--data", Settings.Data,
                   "Read every byte of the image too, and name the blocks that do not read");

  auto *Extract = App.add_subcommand("extract", "Copy parts of the image to files (- for stdout)");
  AddImage(Extract);
  std::string ContextPath;
  auto *ContextOption =
      Extract->add_option("--context", ContextPath, "The processor-context records, concatenated")
          ->type_name("FILE");
  std::vector<std::pair<std::string, std::string>> SectionArguments;
  Extract->add_option("--section", SectionArguments, "Section N's data")->type_name("N FILE");
  std::vector<std::tuple<std::string, std::string, std::string>> RangeArguments;
  Extract->add_option("--range", RangeArguments, "LEN bytes of physical memory from ADDR")
      ->type_name("ADDR LEN FILE");

  auto *Read = App.add_subcommand("read", "Hex dump of physical memory from the image");
  AddImage(Read);
  std::string AddressText, LengthText;
  Read->add_option("ADDR", AddressText, "Physical address")->required();
  Read->add_option("LEN", LengthText, "Bytes to show (default 256)");

  auto *ToElf = App.add_subcommand("to-elf", "Write an ELF64 core of the physical memory");
  AddImage(ToElf);
  ToElf->add_option("CORE", Settings.CorePath, "The core file to write (- for stdout)")
      ->required()
      ->check(NonEmptyName);
  VmcoreInfoOptions.push_back(AddVmcoreInfo(ToElf));

  auto *Save = App.add_subcommand(
      "save",
      "Copy the image (DumpSize bytes and its trailer, zero pages as holes) to a file, once it "
      "verifies");
  AddImage(Save);
  Save->add_option("OUT", Settings.SavePath, "The file to write (- for stdout)")
      ->required()
      ->check(NonEmptyName);
  Save->add_flag("--json", Settings.Json,
                 "Print JSON: where the image was read, what was saved, the unreadable ranges");
  Save->add_flag("--force", Settings.Force,
                 "Save a broken or absent image all the same: DumpSize bytes when that fits, "
                 "else the whole partition");

  auto *Clear = App.add_subcommand("clear", "Zero the header once the image is saved elsewhere");
  AddImage(Clear);
  Clear->add_flag("--yes", Settings.Yes, "Do not ask for confirmation");
  Clear->add_flag("--wipe", Settings.Wipe,
                  "Zero the whole dump partition, the memory in it included (the device zeroes "
                  "it where it can), not the header alone");

  auto *Scan = App.add_subcommand(
      "scan",
      "Look for images on a disk whose partition table is lost or broken: the dump partitions its "
      "entries name (no CRC checked) and the signature at every 512-byte boundary; prints each "
      "one's --offset and whether it verifies");
  Scan->add_option("DISK", Settings.ImagePath, "The disk, device or image file")
      ->required()
      ->check(NonEmptyName);

  auto *Status =
      App.add_subcommand("status", "Show the crash variables that the next boot will find");
  Status->add_flag("--json", Settings.Json, "Print JSON (64-bit values as \"0x...\" strings)");
  Status->add_flag("--all", Settings.All,
                   "Every item of this machine's readiness for the next crash too (the driver "
                   "entry and its file, the service's mode, the panic hook, panic settings, "
                   "reservations, the dump partition, the last dump, the crash folder's room), "
                   "each ok or what to do; exit 1 when the next crash would not be dumped");
  Status->add_flag("--require-driver", Settings.RequireDriver,
                   "Exit 1, saying why, when the driver did not run at this boot");
  auto *Arm = App.add_subcommand(
      "arm", "Leave the crash variables as a crashed system would, so that the next boot dumps");
  std::string CapabilityText = "01", OsDataText;
  Arm->add_option("--capability", CapabilityText, "OfflineMemoryDumpUseCapability (bit 0 permits)")
      ->type_name("HEX")
      ->capture_default_str();
  auto *OsDataOption = Arm->add_option(
      "--os-data", OsDataText,
      "OfflineMemoryDumpOsData, the image's OsData: a hex number, or \"0x<address> <size>\" as "
      "/sys/kernel/vmcoreinfo prints it (default: the address that file gives, else 0). arm "
      "also keeps the running kernel's VMCOREINFO text, read from /proc/kcore, in " +
          std::string(ArmedVmcoreInfoPath));
  OsDataOption->type_name("HEX");
  uint32_t Records = 0;
  auto *RecordsOption =
      Arm->add_option("--records", Records, "Zeroed context records (default: one per online CPU)");
  RecordsOption->check(CLI::Range(uint32_t{0}, MaxArmedContextRecords));
  Arm->add_flag("--force", Settings.ArmForce,
                "Arm even though the driver did not run at this boot (installed during it, say)");
  auto *Disarm =
      App.add_subcommand("disarm", "Delete the crash context: the next boot dumps nothing");
  auto *KeepVmcoreinfo = App.add_subcommand(
      "keep-vmcoreinfo",
      "Keep the running kernel's VMCOREINFO text, read from /proc/kcore, in " +
          std::string(ArmedVmcoreInfoPath) +
          " without arming, as arm does: to-elf's fallback for a dump whose note the dump boot "
          "overwrote");
  auto *Check = App.add_subcommand(
      "check",
      "Say whether the dump partition can hold this machine's image; with --from-dump, propose "
      "the kernel's memmap= reservations that keep its early allocations out of the dump boot's "
      "firmware's memory");
  auto *DiskOption =
      Check
          ->add_option("DISK", Settings.ImagePath,
                       "The disk (or partition) to look at; every disk when none is named")
          ->check(NonEmptyName);
  auto *CheckJson =
      Check->add_flag("--json", Settings.Json, "Print JSON (64-bit values as \"0x...\" strings)");
  std::string FromDump;
  auto *FromDumpOption =
      Check
          ->add_option("--from-dump", FromDump,
                       "A test dump (partition, disk or saved image) whose trailer holds the dump "
                       "boot's memory map")
          ->type_name("IMAGE")
          ->check(NonEmptyName)
          ->excludes(DiskOption)
          ->excludes(CheckJson);
  uint32_t MarginMib = DefaultMemmapMarginMib;
  Check
      ->add_option("--margin", MarginMib,
                   "MiB reserved below the highest reservation, for what the firmware took and "
                   "freed before the dump")
      ->type_name("MIB")
      ->capture_default_str()
      ->check(CLI::Range(uint32_t{0}, uint32_t{4096}))
      ->needs(FromDumpOption);
  Check
      ->add_option("--reserve-at-most", Settings.MemmapMostPercent,
                   "Refuse reservations that would take more than this percent of the memory "
                   "Linux could use")
      ->type_name("PERCENT")
      ->capture_default_str()
      ->check(CLI::Range(uint32_t{1}, uint32_t{100}))
      ->needs(FromDumpOption);
  Check
      ->add_option("--crash-dir", Settings.CrashFolder,
                   "collect's crash folder: is there room for a collect of this machine; with "
                   "--from-dump, where collect kept the map once the partition holds no dump")
      ->type_name("DIR")
      ->capture_default_str();
  Check
      ->add_option("--temp-dir", Settings.TemporaryFolder,
                   "collect's --temp-dir: is there room there for the ELF core")
      ->type_name("DIR")
      ->check(NonEmptyName)
      ->excludes(FromDumpOption);
  auto *Collect = App.add_subcommand(
      "collect",
      "At boot: save a complete dump that verifies into a new folder CRASH-DIR/<YYYYmmddHHMM>/ "
      "as dump.<stamp> (makedumpfile's filtered, compressed dump of the ELF core) and "
      "dmesg.<stamp>, then clear the partition's header. Without makedumpfile, or when it "
      "fails, the ELF core is kept as vmcore.<stamp> and the exit code is 4. A dump already "
      "saved is not saved again; no dump exits 0 quietly");
  AddLocation(Collect);
  Collect
      ->add_option("DEVICE", Settings.ImagePath,
                   "The disk (or partition) holding the dump; every disk when none is named")
      ->check(NonEmptyName);
  Collect->add_option("--crash-dir", Settings.CrashFolder, "Where the dump's folder is made")
      ->type_name("DIR")
      ->capture_default_str();
  Collect->add_flag("--keep-raw", Settings.KeepRaw, "Keep the raw image as well, as raw.<stamp>");
  Collect->add_option("--host-tag", Settings.HostTag, "The host's name in crash.json")
      ->type_name("TAG")
      ->default_str("the host name");
  Collect->add_flag("--clear-file", Settings.ClearFile,
                    "Clear the header of an image file too, once saved (a device's header is "
                    "always cleared; a file is most often a copy a user keeps)");
  Collect
      ->add_option("--temp-dir", Settings.TemporaryFolder,
                   "Where the ELF core is written, sparse, when the dump cannot be read in place "
                   "(no device-mapper); default: the dump's new folder")
      ->type_name("DIR")
      ->check(NonEmptyName);
  Collect
      ->add_option("--makedumpfile-options", Settings.MakedumpfileOptions,
                   "makedumpfile's options, split into words at spaces (no shell reads them)")
      ->type_name("OPTS")
      ->capture_default_str();
  uint32_t TimeoutSeconds = static_cast<uint32_t>(Settings.MakedumpfileTimeBound->count());
  Collect
      ->add_option("--makedumpfile-timeout", TimeoutSeconds,
                   "Seconds each makedumpfile run may take before it is killed and the dump "
                   "left on the partition; 0: no bound")
      ->type_name("SECONDS")
      ->capture_default_str();
  auto *Crashes = App.add_subcommand(
      "crashes",
      "List the crashes that crash.json records tell of (a collector's tree, crash folders), "
      "grouped by the signature of their backtraces: how many, on which hosts and releases, "
      "first and last seen");
  Crashes->add_option("DIR", Settings.CrashTrees, "Folders searched for crash.json, 4 deep")
      ->required()
      ->check(NonEmptyName);
  Crashes->add_flag("--json", Settings.Json, "Print JSON");
  auto *Pstore = App.add_subcommand(
      "pstore",
      "At boot, after collect: put each kernel log efi-pstore kept (archived by systemd-pstore, "
      "or in its dump-type variables) beside the dump of its crash as pstore-dmesg.txt, or, for "
      "a crash that left no dump, into a folder of its own with a crash.json that says why");
  Pstore->add_option("--crash-dir", Settings.CrashFolder, "The crash folder")
      ->type_name("DIR")
      ->capture_default_str();
  Pstore->add_option("--pstore-dir", Settings.PstoreFolder, "systemd-pstore's archive")
      ->type_name("DIR")
      ->capture_default_str();
  Pstore->add_option("--efivars-dir", Settings.EfivarsFolder, "efivarfs")
      ->type_name("DIR")
      ->capture_default_str();
  Pstore->add_option("--state", Settings.PstoreState, "Where the logs placed are listed")
      ->type_name("FILE")
      ->capture_default_str();
  Pstore->add_option("--host-tag", Settings.HostTag, "The host's name in crash.json")
      ->type_name("TAG")
      ->default_str("the host name");

  try {
    App.parse(Argc, Argv);
    auto Given = [](const std::vector<CLI::Option *> &Options) {
      return std::any_of(Options.begin(), Options.end(),
                         [](const CLI::Option *Option) { return Option->count() != 0; });
    };
    if (Given(PartitionOptions)) {
      Settings.Partition = Partition;
    }
    if (Given(OffsetOptions)) {
      if (Settings.Partition) {
        throw CLI::ValidationError("--offset", "reads no GPT, so --partition has no meaning");
      }
      Settings.Offset = NumberArgument("--offset", OffsetText);
    }
    if (Given(VmcoreInfoOptions)) {
      Settings.VmcoreInfo.FilePath = VmcoreInfoPath;
    }
    if (Info->parsed()) {
      Settings.Command = Command::Info;
    } else if (Verify->parsed()) {
      Settings.Command = Command::Verify;
    } else if (Extract->parsed()) {
      Settings.Command = Command::Extract;
      if (ContextOption->count() != 0) {
        RequireName("--context", ContextPath);
        Settings.ContextPath = ContextPath;
      }
      for (const auto &[Index, Path] : SectionArguments) {
        const uint64_t Number = NumberArgument("--section", Index);
        if (Number > UINT32_MAX) {
          throw CLI::ValidationError("--section", "no image has section " + Index);
        }
        RequireName("--section", Path);
        Settings.Sections.push_back({static_cast<uint32_t>(Number), Path});
      }
      for (const auto &[Address, Length, Path] : RangeArguments) {
        RequireName("--range", Path);
        Settings.Ranges.push_back(
            {NumberArgument("--range", Address), NumberArgument("--range", Length), Path});
      }
      if (!Settings.ContextPath && Settings.Sections.empty() && Settings.Ranges.empty()) {
        throw CLI::ValidationError(
            "extract",
            "say what to copy: --context FILE, --section N FILE or --range ADDR LEN FILE");
      }
    } else if (Read->parsed()) {
      Settings.Command = Command::Read;
      Settings.Address = NumberArgument("ADDR", AddressText);
      if (!LengthText.empty()) {
        Settings.Length = NumberArgument("LEN", LengthText);
      }
    } else if (ToElf->parsed()) {
      Settings.Command = Command::ToElf;
    } else if (Save->parsed()) {
      Settings.Command = Command::Save;
      if (Settings.Json && Settings.SavePath == "-") {
        throw CLI::ValidationError("--json", "stdout carries the image: save it to a file");
      }
    } else if (Clear->parsed()) {
      Settings.Command = Command::Clear;
    } else if (Scan->parsed()) {
      Settings.Command = Command::Scan;
    } else if (Arm->parsed()) {
      Settings.Command = Command::Arm;
      Settings.ArmCapability =
          static_cast<uint8_t>(HexArgument("--capability", CapabilityText, 0xFF));
      if (OsDataOption->count() != 0) {
        Settings.ArmOsData = OsDataArgument(OsDataText);
      }
      if (RecordsOption->count() != 0) {
        Settings.ArmRecords = Records;
      }
    } else if (Disarm->parsed()) {
      Settings.Command = Command::Disarm;
    } else if (KeepVmcoreinfo->parsed()) {
      Settings.Command = Command::KeepVmcoreinfo;
    } else if (Check->parsed() && FromDumpOption->count() != 0) {
      Settings.Command = Command::CheckFromDump;
      Settings.ImagePath = FromDump;
      Settings.MemmapMargin = uint64_t{MarginMib} << 20;
    } else if (Check->parsed()) {
      Settings.Command = Command::Check;
    } else if (Collect->parsed()) {
      Settings.Command = Command::Collect;
      if ((Settings.Partition || Settings.Offset) && Settings.ImagePath.empty()) {
        throw CLI::ValidationError("collect", "--partition and --offset need the DEVICE named");
      }
      Settings.MakedumpfileTimeBound =
          TimeoutSeconds == 0 ? std::nullopt : std::optional(std::chrono::seconds(TimeoutSeconds));
    } else if (Crashes->parsed()) {
      Settings.Command = Command::Crashes;
    } else if (Pstore->parsed()) {
      Settings.Command = Command::Pstore;
    } else if (Status->parsed()) {
      Settings.Command = Command::Status;
    }
  } catch (const CLI::ParseError &Error) {
    // Help and --version end here with 0; every usage error is one code for scripts.
    return App.exit(Error) == 0 ? ExitOk : ExitUsage;
  }
  return Settings;
}
