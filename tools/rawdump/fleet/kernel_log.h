// What a crashed Linux kernel's last log says of its crash, as
// makedumpfile --dump-dmesg prints it from a dump ("[  12.345678] text") or
// efi-pstore kept it ("<0>[  12.345678] text", in parts headed
// "Panic#1 Part1", which systemd-pstore joins under "dmesg-efi-<id>:" lines):
// the panic, the panicking CPU and its task, the taint, the release, and the
// backtrace the kernel printed for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct KernelLogLine {
  std::string Uptime;  // "12.345678", or empty for a line without one
  std::string Text;    // without the level, the time and surrounding blanks
};

// The log's lines, less pstore's part headers and systemd-pstore's file
// names; a line cut by the end of the text is kept.
std::vector<KernelLogLine> KernelLogLines(std::string_view Log);

struct KernelCrash {
  std::optional<std::string> Panic;  // after "Kernel panic - not syncing: "
  std::string PanicUptime;           // the panic line's time, which tells one crash from another
  std::optional<uint32_t> Cpu;       // of the backtrace taken
  std::string Task;                  // "Comm: " of that CPU's line
  std::optional<std::string> Taint;  // "" when "Not tainted", else the flags set ("O", "PW")
  std::string Release;               // of the CPU line, else of the "Linux version" line
  // The frames of the panicking CPU as printed ("vfs_write+0xc7/0x3d0"; "? "
  // before a frame the unwinder could not vouch for), the oops's RIP first.
  std::vector<std::string> Backtrace;
};

KernelCrash ReadKernelCrash(const std::vector<KernelLogLine> &Lines);
