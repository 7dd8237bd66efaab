// The commands on the running machine, and check --from-dump, which reads a
// test dump's image instead.
#include <fmt/format.h>

#include <functional>
#include <memory>

#include "tools/rawdump/cli/command_parsers.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/machine/offline_variables.h"
#include "tools/rawdump/machine/running_vmcoreinfo.h"
#include "tools/rawdump/remote/ssh_target.h"

namespace {

constexpr auto JsonHelp = "Print JSON (64-bit values as \"0x...\" strings)";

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

// A command without options of its own.
CommandParser Plain(CLI::App *Command, const MachineCommand &Options) {
  return {Command, [Options]() -> ToolCommand { return Options; }};
}

}  // namespace

CommandParser AddStatus(CLI::App &App) {
  auto *Status =
      App.add_subcommand("status", "Show the crash variables that the next boot will find");
  auto Options = std::make_shared<StatusOptions>();
  Status->add_flag("--json", Options->Json, JsonHelp);
  Status->add_flag("--all", Options->All,
                   "Every item of this machine's readiness for the next crash too (the driver "
                   "entry and its file, the service's mode, the panic hook, panic settings, "
                   "reservations, the dump partition, the last dump, the crash folder's room), "
                   "each ok or what to do; exit 1 when the next crash would not be dumped");
  Status->add_flag("--require-driver", Options->RequireDriver,
                   "Exit 1, saying why, when the driver did not run at this boot");
  return {Status, [Options]() -> ToolCommand { return MachineCommand(*Options); }};
}

CommandParser AddArm(CLI::App &App) {
  auto *Arm = App.add_subcommand(
      "arm", "Leave the crash variables as a crashed system would, so that the next boot dumps");
  struct Texts {
    std::string Capability = "01";
    std::string OsData;
    uint32_t Records = 0;
  };
  auto Given = std::make_shared<Texts>();
  auto Options = std::make_shared<ArmOptions>();
  Arm->add_option("--capability", Given->Capability,
                  "OfflineMemoryDumpUseCapability (bit 0 permits)")
      ->type_name("HEX")
      ->capture_default_str();
  auto *OsDataOption = Arm->add_option(
      "--os-data", Given->OsData,
      "OfflineMemoryDumpOsData, the image's OsData: a hex number, or \"0x<address> <size>\" as "
      "/sys/kernel/vmcoreinfo prints it (default: the address that file gives, else 0). arm "
      "also keeps the running kernel's VMCOREINFO text, read from /proc/kcore, in " +
          std::string(ArmedVmcoreInfoPath));
  OsDataOption->type_name("HEX");
  auto *RecordsOption = Arm->add_option("--records", Given->Records,
                                        "Zeroed context records (default: one per online CPU)");
  RecordsOption->check(CLI::Range(uint32_t{0}, MaxArmedContextRecords));
  Arm->add_flag("--force", Options->Force,
                "Arm even though the driver did not run at this boot (installed during it, say)");
  return {Arm, [Options, Given, OsDataOption, RecordsOption]() -> ToolCommand {
            ArmOptions Arm = *Options;
            Arm.Capability =
                static_cast<uint8_t>(HexArgument("--capability", Given->Capability, 0xFF));
            if (OsDataOption->count() != 0) {
              Arm.OsData = OsDataArgument(Given->OsData);
            }
            if (RecordsOption->count() != 0) {
              Arm.Records = Given->Records;
            }
            return MachineCommand(Arm);
          }};
}

CommandParser AddDisarm(CLI::App &App) {
  return Plain(
      App.add_subcommand("disarm", "Delete the crash context: the next boot dumps nothing"),
      DisarmOptions{});
}

CommandParser AddKeepVmcoreinfo(CLI::App &App) {
  return Plain(App.add_subcommand(
                   "keep-vmcoreinfo",
                   "Keep the running kernel's VMCOREINFO text, read from /proc/kcore, in " +
                       std::string(ArmedVmcoreInfoPath) +
                       " without arming, as arm does: to-elf's fallback for a dump whose note "
                       "the dump boot overwrote"),
               KeepVmcoreinfoOptions{});
}

CommandParser AddCheck(CLI::App &App) {
  auto *Check = App.add_subcommand(
      "check",
      "Say whether the dump partition can hold this machine's image; with --from-dump, propose "
      "the kernel's memmap= reservations that keep its early allocations out of the dump boot's "
      "firmware's memory");
  struct Arguments {
    CheckOptions Machine;
    CheckFromDumpOptions FromDump;
    std::string Image;
    uint32_t MarginMib = DefaultMemmapMarginMib;
  };
  auto Given = std::make_shared<Arguments>();
  auto *DiskOption =
      Check
          ->add_option("DISK", Given->Machine.Disk,
                       "The disk (or partition) to look at; every disk when none is named")
          ->check(NonEmptyName);
  auto *CheckJson = Check->add_flag("--json", Given->Machine.Json, JsonHelp);
  auto *FromDumpOption =
      Check
          ->add_option("--from-dump", Given->Image,
                       "A test dump (partition, disk or saved image) whose trailer holds the dump "
                       "boot's memory map")
          ->type_name("IMAGE")
          ->check(NonEmptyName)
          ->excludes(DiskOption)
          ->excludes(CheckJson);
  Check
      ->add_option("--margin", Given->MarginMib,
                   "MiB reserved below the highest reservation, for what the firmware took and "
                   "freed before the dump")
      ->type_name("MIB")
      ->capture_default_str()
      ->check(CLI::Range(uint32_t{0}, uint32_t{4096}))
      ->needs(FromDumpOption);
  Check
      ->add_option("--reserve-at-most", Given->FromDump.MemmapMostPercent,
                   "Refuse reservations that would take more than this percent of the memory "
                   "Linux could use")
      ->type_name("PERCENT")
      ->capture_default_str()
      ->check(CLI::Range(uint32_t{1}, uint32_t{100}))
      ->needs(FromDumpOption);
  Check
      ->add_option("--crash-dir", Given->Machine.CrashFolder,
                   "collect's crash folder: is there room for a collect of this machine; with "
                   "--from-dump, where collect kept the map once the partition holds no dump")
      ->type_name("DIR")
      ->capture_default_str();
  Check
      ->add_option("--temp-dir", Given->Machine.TemporaryFolder,
                   "collect's --temp-dir: is there room there for the ELF core")
      ->type_name("DIR")
      ->check(NonEmptyName)
      ->excludes(FromDumpOption);
  return {Check, [Given, FromDumpOption]() -> ToolCommand {
            if (FromDumpOption->count() == 0) {
              return MachineCommand(Given->Machine);
            }
            CheckFromDumpOptions FromDump = Given->FromDump;
            FromDump.MemmapMargin = uint64_t{Given->MarginMib} << 20;
            FromDump.CrashFolder = Given->Machine.CrashFolder;
            return ImageRun{{.Path = Given->Image}, FromDump};
          }};
}

// Refused as a usage error, before anything is read, as collect refuses it too.
std::string Refused(const std::function<void()> &Check) {
  try {
    Check();
  } catch (const RawdumpError &Error) {
    return Error.what();
  }
  return "";
}

// collect's options for a collector over SSH, into Given's Options.Collector.
template <typename Arguments>
void AddCollector(CLI::App &Collect, Arguments &Given) {
  CollectorSettings &Collector = Given.Options.Collector;
  auto *Ssh =
      Collect
          .add_option("--ssh", Collector.Target,
                      "Send the dump to a collector over SSH in place of the crash folder: "
                      "[USER@]HOST:PATH gets PATH/<host tag>-<stamp>/dump.<stamp> (makedumpfile "
                      "-F's flattened dump; makedumpfile -R restores it), dmesg.<stamp> and "
                      "crash.json. The collector needs sshd and a POSIX shell")
          ->type_name("TARGET")
          ->check(
              [](const std::string &Text) { return Refused([&Text] { ParseSshTarget(Text); }); });
  const auto File = [&](const std::string &Name, std::string &Value, const std::string &What,
                        const std::string &Help) {
    Collect.add_option(Name, Value, Help)
        ->type_name("FILE")
        ->needs(Ssh)
        ->check([What](const std::string &Text) {
          return Refused([&] { RequireSshFilePath(What, Text); });
        });
  };
  File("--ssh-key", Collector.Key, "the SSH key",
       "The private key ssh logs in with (offline-dump-boot propagate makes one)");
  File("--ssh-known-hosts", Collector.KnownHosts, "the SSH known-hosts file",
       "The collector's host key, which ssh checks (default: ssh's own known_hosts)");
  Given.SshPortGiven = Collect.add_option("--ssh-port", Given.SshPort, "The collector's SSH port")
                           ->type_name("PORT")
                           ->check(CLI::Range(uint16_t{1}, uint16_t{65535}))
                           ->needs(Ssh);
  Collect
      .add_option("--ssh-keep", Collector.Keep,
                  "Saves of this host the collector keeps: older ones are removed after a "
                  "save; 0 keeps all")
      ->type_name("N")
      ->capture_default_str()
      ->needs(Ssh);
  Collect
      .add_option("--ssh-tries", Collector.Tries,
                  "Tries to send the dump, 10 s more apart each time, before the fallback")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(uint32_t{1}, uint32_t{20}))
      ->needs(Ssh);
  Collect
      .add_option("--ssh-fallback", Given.SshFallback,
                  "When every try failed: local saves the dump in the crash folder, none leaves "
                  "it on the partition for the next boot")
      ->type_name("WHERE")
      ->capture_default_str()
      ->check(CLI::IsMember({"local", "none"}))
      ->needs(Ssh);
}

CommandParser AddCollect(CLI::App &App, ImageLocationArguments &Location) {
  auto *Collect = App.add_subcommand(
      "collect",
      "At boot: save a complete dump that verifies into a new folder CRASH-DIR/<YYYYmmddHHMM>/ "
      "as dump.<stamp> (makedumpfile's filtered, compressed dump of the ELF core) and "
      "dmesg.<stamp>, then clear the partition's header. Without makedumpfile, or when it "
      "fails, the ELF core is kept as vmcore.<stamp> and the exit code is 4. A dump already "
      "saved is not saved again; no dump exits 0 quietly");
  Location.AddTo(*Collect);
  struct Arguments {
    CollectOptions Options;
    uint32_t TimeoutSeconds = 0;
    uint16_t SshPort = 22;
    CLI::Option *SshPortGiven = nullptr;
    std::string SshFallback = "local";
  };
  auto Given = std::make_shared<Arguments>();
  CollectOptions &Options = Given->Options;
  Given->TimeoutSeconds = static_cast<uint32_t>(Options.MakedumpfileTimeBound->count());
  Collect
      ->add_option("DEVICE", Options.Device.Path,
                   "The disk (or partition) holding the dump; every disk when none is named")
      ->check(NonEmptyName);
  Collect->add_option("--crash-dir", Options.CrashFolder, "Where the dump's folder is made")
      ->type_name("DIR")
      ->capture_default_str();
  Collect->add_flag("--keep-raw", Options.KeepRaw, "Keep the raw image as well, as raw.<stamp>");
  Collect->add_option("--host-tag", Options.Host.Tag, "The host's name in crash.json")
      ->type_name("TAG")
      ->default_str("the host name");
  Collect->add_flag("--clear-file", Options.ClearFile,
                    "Clear the header of an image file too, once saved (a device's header is "
                    "always cleared; a file is most often a copy a user keeps)");
  Collect
      ->add_option("--temp-dir", Options.TemporaryFolder,
                   "Where the ELF core is written, sparse, when the dump cannot be read in place "
                   "(no device-mapper); default: the dump's new folder")
      ->type_name("DIR")
      ->check(NonEmptyName);
  Collect
      ->add_option("--makedumpfile-options", Options.MakedumpfileOptions,
                   "makedumpfile's options, split into words at spaces (no shell reads them)")
      ->type_name("OPTS")
      ->capture_default_str();
  Collect
      ->add_option("--makedumpfile-timeout", Given->TimeoutSeconds,
                   "Seconds each makedumpfile run may take before it is killed and the dump "
                   "left on the partition; 0: no bound")
      ->type_name("SECONDS")
      ->capture_default_str();
  AddCollector(*Collect, *Given);
  return {
      Collect, [&Location, Given]() -> ToolCommand {
        CollectOptions Options = Given->Options;
        Options.Device = Location.Input(Options.Device.Path);
        if ((Options.Device.Partition || Options.Device.Offset) && Options.Device.Path.empty()) {
          throw CLI::ValidationError("collect", "--partition and --offset need the DEVICE named");
        }
        Options.MakedumpfileTimeBound =
            Given->TimeoutSeconds == 0 ? std::nullopt
                                       : std::optional(std::chrono::seconds(Given->TimeoutSeconds));
        if (Given->SshPortGiven->count() != 0) {
          Options.Collector.Port = Given->SshPort;
        }
        Options.Collector.LocalFallback = Given->SshFallback == "local";
        return MachineCommand(Options);
      }};
}

CommandParser AddPstore(CLI::App &App) {
  auto *Pstore = App.add_subcommand(
      "pstore",
      "At boot, after collect: put each kernel log efi-pstore kept (archived by systemd-pstore, "
      "or in its dump-type variables) beside the dump of its crash as pstore-dmesg.txt, or, for "
      "a crash that left no dump, into a folder of its own with a crash.json that says why");
  auto Options = std::make_shared<PstoreOptions>();
  Pstore->add_option("--crash-dir", Options->CrashFolder, "The crash folder")
      ->type_name("DIR")
      ->capture_default_str();
  Pstore->add_option("--pstore-dir", Options->PstoreFolder, "systemd-pstore's archive")
      ->type_name("DIR")
      ->capture_default_str();
  Pstore->add_option("--efivars-dir", Options->EfivarsFolder, "efivarfs")
      ->type_name("DIR")
      ->capture_default_str();
  Pstore->add_option("--state", Options->PstoreState, "Where the logs placed are listed")
      ->type_name("FILE")
      ->capture_default_str();
  Pstore->add_option("--host-tag", Options->Host.Tag, "The host's name in crash.json")
      ->type_name("TAG")
      ->default_str("the host name");
  return {Pstore, [Options]() -> ToolCommand { return MachineCommand(*Options); }};
}
