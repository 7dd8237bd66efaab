// The commands that work on the running machine instead of an image: the
// crash variables (status, arm, disarm) and whether the dump partition can
// hold this machine's image (check). Each throws RawdumpError on failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tools/rawdump/commands/command_output.h"
#include "tools/rawdump/commands/image_commands.h"
#include "tools/rawdump/machine/core_view.h"
#include "tools/rawdump/machine/crash_folder.h"
#include "tools/rawdump/machine/efi_variables.h"
#include "tools/rawdump/machine/firmware_side.h"

// The bytes an unprivileged writer may still use on Folder's filesystem;
// throws RawdumpError when the filesystem cannot be asked.
uint64_t FreeBytesOfFolder(const std::string &Folder);

// Where status --all looks: this system's files, or a test's folder.
struct ReadinessSources {
  std::string Sysfs = "/sys";
  std::string Proc = "/proc";
  std::string Dev = "/dev";
  std::string MountInfo = "/proc/self/mountinfo";
  std::string ServiceSettings = "/etc/default/offline-dump";
  std::string ServiceRecord = "/run/offline-dump/armed";
  std::string ReservationProposal = "/var/lib/offline-dump/memmap-proposal";
};

struct Machine {
  Machine(EfiVariables &Variables, std::string MemoryMapFolder, std::vector<std::string> Disks,
          uint32_t OnlineCpus)
      : Variables(Variables),
        MemoryMapFolder(std::move(MemoryMapFolder)),
        Disks(std::move(Disks)),
        OnlineCpus(OnlineCpus) {}

  EfiVariables &Variables;
  std::string MemoryMapFolder;     // the firmware's map as the kernel got it
  std::vector<std::string> Disks;  // searched for dump partitions when none is named
  uint32_t OnlineCpus;
  // The running kernel's VMCOREINFO: where its note lies, the core it is read
  // from, and where arm keeps a copy of its text for to-elf. Empty: none.
  std::string VmcoreinfoLocationPath;
  std::string KernelCorePath;
  std::string VmcoreinfoCopyPath;
  // What collect runs, looks at and stamps its folders with.
  std::string Makedumpfile = "makedumpfile";
  std::string Ssh = "ssh";
  // How collect waits before it tries a collector again.
  std::function<void(std::chrono::seconds)> Pause = [](std::chrono::seconds Time) {
    std::this_thread::sleep_for(Time);
  };
  std::function<uint64_t(const std::string &Folder)> FreeBytes = FreeBytesOfFolder;
  std::function<std::chrono::system_clock::time_point()> Now = std::chrono::system_clock::now;
  // How collect makes what it saved durable before it clears the dump.
  PathSyncer Sync = SyncPath;
  ReadinessSources Readiness;
  // Why collect cannot read a dump in place here (no device-mapper), if so.
  std::function<std::optional<std::string>()> InPlaceUnavailable = CoreView::Unavailable;
  // Whether the driver ran at this boot, its entry, file and Secure Boot, read
  // when asked. Empty: no firmware side to look at (the variables alone).
  std::function<FirmwareSide()> Firmware;
};

struct StatusOptions {
  bool Json = false;
  bool All = false;            // every readiness item too
  bool RequireDriver = false;  // fail when the driver did not run
};

struct ArmOptions {
  uint8_t Capability = 1;
  std::optional<uint64_t> OsData;   // the running kernel's VMCOREINFO when empty
  std::optional<uint32_t> Records;  // one per online CPU when empty
  bool Force = false;               // though the driver did not run at this boot
};

struct DisarmOptions {};

struct KeepVmcoreinfoOptions {};

struct CheckOptions {
  std::string Disk;  // every disk when empty
  bool Json = false;
  std::string CrashFolder = "/var/crash";  // is there room for a collect
  std::string TemporaryFolder;             // collect's, when it has one
};

// Who crashed, as crash.json names the host.
struct CrashHostOptions {
  std::string Tag;  // empty for the host name
  std::string MachineIdPath = "/etc/machine-id";
};

// A collector reached over SSH, which gets the dump in place of the crash folder.
struct CollectorSettings {
  std::string Target;      // [user@]host:path; empty: no collector
  std::string Key;         // ssh -i; empty: ssh's own keys
  std::string KnownHosts;  // the collector's host key; empty: ssh's own files
  std::optional<uint16_t> Port;
  uint32_t Keep = 0;  // saves each host keeps on the collector; 0: all
  uint32_t Tries = 3;
  bool LocalFallback = true;  // after the last try, the crash folder; else the dump stays
};

struct CollectOptions {
  // The disk or partition, and where in it; every disk when Path is empty.
  ImageInput Device;
  std::string CrashFolder = "/var/crash";
  bool KeepRaw = false;
  // Where the ELF core is written when the dump cannot be read in place;
  // empty: in the new folder of the crash folder.
  std::string TemporaryFolder;
  bool ClearFile = false;                        // clear an image file's header too
  std::string MakedumpfileOptions = "-c -d 31";  // words, never run through a shell
  // Each makedumpfile run's bound; none when empty. Hours for a large
  // machine's dump read from a slow disk.
  std::optional<std::chrono::seconds> MakedumpfileTimeBound = std::chrono::hours(6);
  CrashHostOptions Host;
  CollectorSettings Collector;
};

struct PstoreOptions {
  std::string CrashFolder = "/var/crash";
  std::string PstoreFolder = "/var/lib/systemd/pstore";
  std::string EfivarsFolder = "/sys/firmware/efi/efivars";
  std::string PstoreState = "/var/lib/offline-dump/pstore-handled";  // the logs placed
  CrashHostOptions Host;
};

using MachineCommand = std::variant<StatusOptions, ArmOptions, DisarmOptions, KeepVmcoreinfoOptions,
                                    CheckOptions, CollectOptions, PstoreOptions>;

// Errors are reported once on Output.Err as "rawdump: ...", with exit code 1;
// check exits 1 too when a dump partition is too small, and collect exits
// ExitPartial when it kept the ELF core in place of makedumpfile's dump.
RunResult RunMachineCommand(const MachineCommand &Command, Machine &Machine, Output &Output);

// This system: libefivar's variables, /sys/firmware/memmap, the disks of
// /sys/block, /sys/kernel/vmcoreinfo, /proc/kcore.
Machine ThisMachine(EfiVariables &Variables);

// With Json, one JSON object of the three variables instead of a line each;
// status --all is RunStatusAll (readiness.h). With RequireDriver, it fails
// after printing when the driver did not run at this boot.
void RunStatus(const Machine &Machine, Output &Output, bool Json, bool RequireDriver = false);
void RunArm(const ArmOptions &Options, Machine &Machine, Output &Output);
void RunDisarm(Machine &Machine, Output &Output);
// What arm keeps of the running kernel's VMCOREINFO, kept without arming
// (the panic hook arms instead); throws RawdumpError when it cannot be.
void RunKeepVmcoreinfo(const Machine &Machine, Output &Output);
// False when a dump partition is too small for this machine's image; it
// also says whether collect has room to save a dump of it.
bool RunCheck(const CheckOptions &Options, const Machine &Machine, Output &Output);
// The exit code: every complete dump found saved (or found saved already) and
// its partition's header cleared, or the first failure's code.
int RunCollect(const CollectOptions &Options, Machine &Machine, Output &Output);
