#include "tools/rawdump/fleet/kernel_log.h"

#include <algorithm>
#include <regex>

namespace {

constexpr std::string_view PanicPrefix = "Kernel panic - not syncing: ";
// More frames than any signature or reader needs; a runaway trace stops here.
constexpr size_t MostFrames = 64;

std::string_view Trimmed(std::string_view Text) {
  const size_t First = Text.find_first_not_of(" \t\r");
  if (First == std::string_view::npos) {
    return {};
  }
  const size_t Last = Text.find_last_not_of(" \t\r");
  return Text.substr(First, Last - First + 1);
}

bool IsPartHeader(std::string_view Text) {
  // efi-pstore's "Panic#1 Part2" and systemd-pstore's "dmesg-efi-172345678901001:".
  static const std::regex Part(R"([A-Za-z]+#[0-9]+ Part[0-9]+)");
  static const std::regex File(R"(dmesg-[^ ]+:)");
  const std::string Line(Text);
  return std::regex_match(Line, Part) || std::regex_match(Line, File);
}

// "<6>" and "[  12.345678]" (and a caller's "[    T1]") off the front.
KernelLogLine Split(std::string_view Text) {
  KernelLogLine Line;
  if (Text.starts_with('<')) {
    const size_t Close = Text.find('>');
    if (Close != std::string_view::npos && Close > 1 && Close < 5 &&
        Text.substr(1, Close - 1).find_first_not_of("0123456789") == std::string_view::npos) {
      Text.remove_prefix(Close + 1);
    }
  }
  if (Text.starts_with('[')) {
    const size_t Close = Text.find(']');
    const std::string_view Inside =
        Close == std::string_view::npos ? std::string_view() : Trimmed(Text.substr(1, Close - 1));
    if (!Inside.empty() && Inside.find_first_not_of("0123456789.") == std::string_view::npos &&
        Inside.find('.') != std::string_view::npos) {
      Line.Uptime = Inside;
      Text.remove_prefix(Close + 1);
      static const std::regex Caller(R"(\[ *[TC][0-9]+\].*)");
      if (std::regex_match(std::string(Text), Caller)) {
        Text.remove_prefix(Text.find(']') + 1);
      }
    }
  }
  Line.Text = Trimmed(Text);
  return Line;
}

bool IsFrame(const std::string &Text) {
  static const std::regex Frame(R"((\? )?[^ ]+\+0x[0-9a-f]+/0x[0-9a-f]+( \[[^\]]+\])?)");
  return std::regex_match(Text, Frame);
}

// A kernel RIP ("RIP: 0010:sysrq_handle_crash+0x16/0x20"): the frame the CPU was in.
std::optional<std::string> KernelRip(const std::string &Text) {
  static constexpr std::string_view Prefix = "RIP: 0010:";
  if (!Text.starts_with(Prefix)) {
    return std::nullopt;
  }
  std::string Frame = Text.substr(Prefix.size());
  return IsFrame(Frame) ? std::optional(Frame) : std::nullopt;
}

bool EndsPanic(const std::string &Text) {
  return Text.starts_with("---[ end Kernel panic") || Text.starts_with("Kernel Offset:") ||
         Text.starts_with("Rebooting in");
}

std::vector<std::string> FramesAfter(const std::vector<KernelLogLine> &Lines, size_t Trace) {
  // The registers of an exception frame the trace crosses.
  static const std::regex Register(R"((?:[A-Z0-9]{2,4}|Code): .*)");
  std::vector<std::string> Frames;
  for (size_t Index = Trace + 1; Index < Lines.size() && Frames.size() < MostFrames; ++Index) {
    const std::string &Text = Lines[Index].Text;
    if (Text == "</TASK>") {
      break;
    }
    if (Text.starts_with('<') && Text.ends_with('>')) {
      continue;  // <TASK>, <IRQ>, </IRQ>, <NMI>: the stacks the trace crosses
    }
    if (auto Rip = KernelRip(Text)) {
      Frames.push_back(*Rip);
    } else if (IsFrame(Text)) {
      Frames.push_back(Text);
    } else if (!std::regex_match(Text, Register)) {
      break;
    }
  }
  return Frames;
}

void ReadCpuLine(const std::string &Text, KernelCrash &Crash) {
  static const std::regex Cpu(
      R"(CPU: ([0-9]+) (?:UID: [0-9]+ )?PID: [0-9]+ Comm: (.*?) (Not tainted|Tainted: (.*?)) ([^ ]+) #.*)");
  std::smatch Match;
  if (!std::regex_match(Text, Match, Cpu)) {
    return;
  }
  const unsigned long Number = std::stoul(Match[1].str());
  if (Number <= UINT32_MAX) {
    Crash.Cpu = static_cast<uint32_t>(Number);
  }
  Crash.Task = Match[2].str();
  std::string Flags = Match[4].str();
  // Each flag the kernel knows is a letter when set, a blank when not; G is P's blank.
  std::erase_if(Flags, [](char Flag) { return Flag == ' ' || Flag == 'G'; });
  Crash.Taint = Flags;
  Crash.Release = Match[5].str();
}

std::optional<size_t> LastStarting(const std::vector<KernelLogLine> &Lines, size_t Before,
                                   std::string_view Prefix, size_t After = 0) {
  for (size_t Index = Before; Index > After; --Index) {
    if (Lines[Index - 1].Text.starts_with(Prefix)) {
      return Index - 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<KernelLogLine> KernelLogLines(std::string_view Log) {
  std::vector<KernelLogLine> Lines;
  while (!Log.empty()) {
    const size_t End = Log.find('\n');
    const std::string_view Text = Log.substr(0, End);
    Log.remove_prefix(End == std::string_view::npos ? Log.size() : End + 1);
    if (!IsPartHeader(Trimmed(Text))) {
      Lines.push_back(Split(Text));
    }
  }
  return Lines;
}

KernelCrash ReadKernelCrash(const std::vector<KernelLogLine> &Lines) {
  KernelCrash Crash;
  const std::optional<size_t> Panic = LastStarting(Lines, Lines.size(), PanicPrefix);
  if (Panic) {
    Crash.Panic = Lines[*Panic].Text.substr(PanicPrefix.size());
    Crash.PanicUptime = Lines[*Panic].Uptime;
  }
  // panic() prints its own stack unless an oops printed one first: then the
  // oops's, the last before the panic, is the crash's.
  std::optional<size_t> Trace;
  bool FromPanic = false;
  if (Panic) {
    for (size_t Index = *Panic + 1; Index < Lines.size() && !EndsPanic(Lines[Index].Text);
         ++Index) {
      if (Lines[Index].Text == "Call Trace:") {
        Trace = Index;
        FromPanic = true;
        break;
      }
    }
  }
  if (!Trace) {
    Trace = LastStarting(Lines, Panic ? *Panic : Lines.size(), "Call Trace:");
  }
  if (Trace) {
    const size_t Floor = FromPanic ? *Panic : (*Trace > MostFrames ? *Trace - MostFrames : 0);
    const std::optional<size_t> Cpu = LastStarting(Lines, *Trace, "CPU: ", Floor);
    if (Cpu) {
      ReadCpuLine(Lines[*Cpu].Text, Crash);
      if (!FromPanic) {
        for (size_t Index = *Cpu + 1; Index < *Trace; ++Index) {
          if (auto Rip = KernelRip(Lines[Index].Text)) {
            Crash.Backtrace.push_back(*Rip);
            break;
          }
        }
      }
    }
    for (std::string &Frame : FramesAfter(Lines, *Trace)) {
      Crash.Backtrace.push_back(std::move(Frame));
    }
  }
  if (Crash.Release.empty()) {
    static const std::regex Version(R"(Linux version ([^ ]+) .*)");
    std::smatch Match;
    for (const KernelLogLine &Line : Lines) {
      if (std::regex_match(Line.Text, Match, Version)) {
        Crash.Release = Match[1].str();
        break;
      }
    }
  }
  return Crash;
}
