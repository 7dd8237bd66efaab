#include "tools/rawdump/fleet/crash_signature.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string_view>

namespace {

// Frames of the reporting, not of the fault: they top every trace alike.
constexpr std::array<std::string_view, 24> ReportingFrames = {"panic",
                                                              "vpanic",
                                                              "nmi_panic",
                                                              "dump_stack",
                                                              "dump_stack_lvl",
                                                              "show_stack",
                                                              "show_trace_log_lvl",
                                                              "printk",
                                                              "_printk",
                                                              "vprintk",
                                                              "vprintk_emit",
                                                              "vprintk_default",
                                                              "__warn",
                                                              "warn_slowpath_fmt",
                                                              "check_panic_on_warn",
                                                              "report_bug",
                                                              "handle_bug",
                                                              "exc_invalid_op",
                                                              "asm_exc_invalid_op",
                                                              "die",
                                                              "__die",
                                                              "__die_body",
                                                              "oops_end",
                                                              "panic_print_sys_info"};

bool IsReporting(std::string_view Name) {
  for (std::string_view Reporting : ReportingFrames) {
    if (Name == Reporting) {
      return true;
    }
  }
  return false;
}

// "__handle_sysrq.cold+0x43/0x11b [mod]" to "__handle_sysrq [mod]"; empty for
// a frame the unwinder did not vouch for ("? ...").
std::string FrameName(std::string_view Frame) {
  if (Frame.starts_with("? ")) {
    return {};
  }
  const size_t Plus = Frame.find('+');
  std::string_view Name = Frame.substr(0, Plus);
  Name = Name.substr(0, Name.find('.'));
  std::string_view Module;
  const size_t Open = Frame.find(" [");
  if (Open != std::string_view::npos && Plus != std::string_view::npos && Open > Plus) {
    Module = Frame.substr(Open);
    // A build id after the module's name ("[mod 1a2b...]") differs between builds.
    const size_t Space = Module.find(' ', 2);
    if (Space != std::string_view::npos) {
      Module = Module.substr(0, Space);
    }
  }
  std::string Result(Name);
  if (!Module.empty()) {
    Result += Module;
    if (!Result.ends_with(']')) {
      Result += ']';
    }
  }
  return Result;
}

// Numbers (addresses, CPU and PID numbers, counts) vary between crashes of one cause.
std::string WithoutNumbers(std::string_view Text) {
  std::string Result;
  for (size_t Index = 0; Index < Text.size();) {
    if (std::isdigit(static_cast<unsigned char>(Text[Index])) != 0) {
      while (Index < Text.size() &&
             (std::isxdigit(static_cast<unsigned char>(Text[Index])) != 0 || Text[Index] == 'x')) {
        ++Index;
      }
      Result += '#';
    } else {
      Result += Text[Index++];
    }
  }
  return Result;
}

std::string Fnv1a64(std::string_view Text) {
  uint64_t Hash = 0xcbf29ce484222325;
  for (const char Byte : Text) {
    Hash = (Hash ^ static_cast<uint8_t>(Byte)) * 0x100000001b3;
  }
  return fmt::format("{:016x}", Hash);
}

}  // namespace

CrashSignature SignatureOf(const std::vector<std::string> &Backtrace,
                           const std::optional<std::string> &Panic) {
  CrashSignature Signature;
  for (const std::string &Frame : Backtrace) {
    std::string Name = FrameName(Frame);
    const std::string_view Bare = std::string_view(Name).substr(0, Name.find(' '));
    if (!Name.empty() && !IsReporting(Bare)) {
      Signature.Frames.push_back(std::move(Name));
      if (Signature.Frames.size() == SignatureFrameCount) {
        break;
      }
    }
  }
  if (!Signature.Frames.empty()) {
    std::string Joined;
    for (const std::string &Frame : Signature.Frames) {
      Joined += Frame + '\n';
    }
    Signature.Id = Fnv1a64(Joined);
  } else if (Panic && !Panic->empty()) {
    Signature.Id = Fnv1a64("panic: " + WithoutNumbers(*Panic));
  }
  return Signature;
}
