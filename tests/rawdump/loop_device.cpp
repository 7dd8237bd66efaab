/*
 * Runs losetup to put a loop device over a file and holds the device path as ownership: whichever
 * object has a non-empty path detaches it on destruction.
 */
#include "tests/rawdump/loop_device.h"

#include <fmt/format.h>

#include "tests/rawdump/test_support.h"

std::optional<LoopDevice> LoopDevice::Attach(const std::string &File, uint64_t Offset,
                                             uint64_t Length) {
  const std::string Stretch =
      Length == 0 ? "" : fmt::format(" --offset {} --sizelimit {}", Offset, Length);
  const ProgramResult Made = RunProgram(fmt::format("losetup --find --show{} '{}'", Stretch, File));
  if (Made.ExitCode != 0 || !Made.Output.starts_with("/dev/loop")) {
    return std::nullopt;
  }
  return LoopDevice(Made.Output.substr(0, Made.Output.find('\n')));
}

LoopDevice::LoopDevice(LoopDevice &&Other) noexcept : Path_(std::move(Other.Path_)) {
  // A moved-from string may keep its text, and then both objects would detach the device.
  Other.Path_.clear();
}

LoopDevice::~LoopDevice() {
  if (!Path_.empty()) {
    RunProgram("losetup --detach " + Path_);
  }
}
