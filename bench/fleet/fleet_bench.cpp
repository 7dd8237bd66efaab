// rawdump crashes (text, and --json) on a collector's tree of generated
// records against `find TREE -name crash.json | xargs cat`, which reads the
// same files and understands none of them: 5 rounds each, alternating, after
// one round that fills the page cache; the medians and their ratios.
#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/rawdump/fleet/crash_record.h"

namespace {

namespace fs = std::filesystem;

constexpr int Rounds = 5;
constexpr int Hosts = 400;
constexpr int Causes = 60;

// A record as collect writes it: a full backtrace, a dump of three files.
CrashRecord Generated(int Number) {
  const int Cause = (Number * 7919) % Causes;
  CrashRecord Record;
  Record.Host = {fmt::format("host{:03}", Number % Hosts), fmt::format("{:032x}", Number % Hosts)};
  Record.Release = Number % 3 == 0 ? "6.1.0-59-amd64" : "6.1.0-60-amd64";
  Record.ReleaseFrom = "VMCOREINFO";
  Record.Panic = fmt::format("cause {} hit", Cause);
  Record.PanicUptime = fmt::format("{}.{:06}", Number % 100000, Number % 1000000);
  Record.Taint = "O";
  Record.Cpu = static_cast<uint32_t>(Number % 64);
  Record.Task = "kworker/3:1";
  Record.Backtrace = {"dump_stack_lvl+0x44/0x5c", "panic+0x118/0x2ed"};
  for (int Frame = 0; Frame < 14; ++Frame) {
    Record.Backtrace.push_back(
        fmt::format("cause{}_frame{}+0x{:x}/0x200", Cause, Frame, Frame * 16));
  }
  for (int Frame = 0; Frame < 5; ++Frame) {
    Record.SignatureFrames.push_back(fmt::format("cause{}_frame{}", Cause, Frame));
  }
  Record.Signature =
      fmt::format("{:016x}", 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(Cause + 1));
  const int Day = 1 + Number % 28, Hour = Number % 24, Minute = Number % 60;
  Record.SavedAt = fmt::format("2026-12-{:02}T{:02}:{:02}:00Z", Day, Hour, Minute);
  const std::string Stamp = fmt::format("202612{:02}{:02}{:02}", Day, Hour, Minute);
  Record.Log = "dmesg." + Stamp;
  Record.Dump = SavedDump{fmt::format("raw image of 0x20000000 bytes, CRC-32 {:#010x}", Number),
                          0x20000000,
                          {{"dump." + Stamp, 28000000}, {"dmesg." + Stamp, 61000}},
                          "",
                          ""};
  Record.NotSaved = {"pages makedumpfile -d 31 leaves out"};
  return Record;
}

double Seconds(const std::string &Command) {
  const auto Start = std::chrono::steady_clock::now();
  const int Status = std::system(Command.c_str());
  const double Took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (Status == -1 || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    fmt::print(stderr, "fleet_bench: '{}' failed\n", Command);
    std::exit(1);
  }
  return Took;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

}  // namespace

int main(int Argc, char **Argv) {
#ifdef FLEET_BENCH_SANITIZED
  fmt::print("warning: built with sanitizers; the figures are the sanitizers' more than ours\n");
#endif
  const fs::path Base = Argc > 1 ? fs::path(Argv[1]) : fs::temp_directory_path();
  const int Records = Argc > 2 ? std::atoi(Argv[2]) : 10000;
  const fs::path Tree = Base / fmt::format("fleet-bench-{}", ::getpid());
  for (int Number = 0; Number < Records; ++Number) {
    const CrashRecord Record = Generated(Number);
    const fs::path Folder = Tree / fmt::format("{}-{}", Record.Host.Tag, Number);
    fs::create_directories(Folder);
    // Written plainly: a sync a file would time the disk, not the view.
    std::ofstream(Folder / CrashRecordFile) << CrashRecordJson(Record).dump(2) << '\n';
    std::ofstream(Folder / Record.Log) << "the kernel's log\n";
  }
  const std::string Text = fmt::format("{} crashes '{}' >/dev/null", RAWDUMP_PATH, Tree.string());
  const std::string Json =
      fmt::format("{} crashes --json '{}' >/dev/null", RAWDUMP_PATH, Tree.string());
  const std::string Baseline =
      fmt::format("find '{}' -name crash.json | xargs cat >/dev/null", Tree.string());
  Seconds(Baseline);
  Seconds(Text);
  std::vector<double> TextTimes, JsonTimes, BaselineTimes;
  for (int Round = 0; Round < Rounds; ++Round) {
    BaselineTimes.push_back(Seconds(Baseline));
    TextTimes.push_back(Seconds(Text));
    JsonTimes.push_back(Seconds(Json));
  }
  fs::remove_all(Tree);
  const double Plain = Median(BaselineTimes);
  fmt::print("{} records, {} signatures, {} hosts; medians of {} rounds\n", Records, Causes, Hosts,
             Rounds);
  fmt::print("find -name crash.json | xargs cat  {:.3f} s\n", Plain);
  fmt::print("rawdump crashes                    {:.3f} s  ratio {:.2f}\n", Median(TextTimes),
             Median(TextTimes) / Plain);
  fmt::print("rawdump crashes --json             {:.3f} s  ratio {:.2f}\n", Median(JsonTimes),
             Median(JsonTimes) / Plain);
  return 0;
}
