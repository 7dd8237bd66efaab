#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tools/rawdump/linux/vmcoreinfo_source.h"
#include "tools/rawdump/machine/firmware_side.h"
#include "tools/rawdump/machine/firmware_variables.h"
#include "tools/rawdump/machine/machine_commands.h"

namespace {

// Whole disks backed by a device: loop, RAM and device-mapper disks have no
// "device" link and could not be where the firmware writes.
std::vector<std::string> SystemDisks() {
  std::vector<std::string> Disks;
  std::error_code Error;
  for (const auto &Entry : std::filesystem::directory_iterator("/sys/block", Error)) {
    if (std::filesystem::exists(Entry.path() / "device")) {
      Disks.push_back("/dev/" + Entry.path().filename().string());
    }
  }
  std::sort(Disks.begin(), Disks.end());
  return Disks;
}

}  // namespace

Machine ThisMachine(EfiVariables &Variables) {
  const long Cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  Machine This{Variables, "/sys/firmware/memmap", SystemDisks(),
               static_cast<uint32_t>(std::max(Cpus, 1L))};
  This.VmcoreinfoLocationPath = "/sys/kernel/vmcoreinfo";
  This.KernelCorePath = "/proc/kcore";
  // Where to-elf looks for it when the dump's own note is gone.
  This.VmcoreinfoCopyPath = ArmedVmcoreInfoPath;
  This.Firmware = [] {
    static const auto Variables = SystemFirmwareVariables();
    return ReadFirmwareSide(*Variables, SystemEspMounts());
  };
  return This;
}
