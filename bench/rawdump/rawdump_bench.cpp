// rawdump's benchmark, in one run:
//  1. to-elf of an image of over 4 GiB against cp of the same file on the
//     same filesystem, alternating, both as processes: the ratios of the
//     median and of the fastest times (goal: at most 1.0);
//  2. info and verify of images of 1 and 64 ranges, of one total size and of
//     another a thousand times larger: time per call should not follow the
//     data size.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_image.h"
#include "tools/rawdump/rawdump.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsOf(const std::vector<std::string> &Words) {
  std::vector<char *> Argv;
  for (const std::string &Word : Words) {
    Argv.push_back(const_cast<char *>(Word.c_str()));
  }
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto Start = Clock::now();
  pid_t Child = 0;
  int Status = 0;
  if (posix_spawnp(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0 ||
      waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    std::fprintf(stderr, "rawdump_bench: %s failed\n", Words[0].c_str());
    std::exit(1);
  }
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  posix_spawn_file_actions_destroy(&Actions);
  return Seconds;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

// Each copy starts with the last one's dirty pages on disk, so none pays for another.
void Settle(const std::filesystem::path &Dir) {
  const int Fd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY);
  ::syncfs(Fd);
  ::close(Fd);
}

void CompareToElfWithCp(const std::filesystem::path &Dir) {
  constexpr uint32_t Rounds = 9;
  const std::string Image = Dir / "dump.img", Copy = Dir / "copy.img", Core = Dir / "core";
  const uint64_t Size = WriteBenchImage(Image, {8, 512ull << 20, false});
  std::printf("to-elf vs cp: image of %u ranges, %.2f GiB, %u rounds each, alternating\n", 8,
              Size / double(1ull << 30), Rounds);
  Settle(Dir);
  std::vector<double> Cp, ToElf;
  for (uint32_t Round = 0; Round < Rounds; ++Round) {
    Cp.push_back(SecondsOf({"cp", Image, Copy}));
    std::filesystem::remove(Copy);
    Settle(Dir);
    ToElf.push_back(SecondsOf({RAWDUMP_PATH, "to-elf", Image, Core}));
    std::filesystem::remove(Core);
    Settle(Dir);
    std::printf("  round %u: cp %.3f s, to-elf %.3f s\n", Round + 1, Cp.back(), ToElf.back());
  }
  std::filesystem::remove(Image);
  const double GiB = Size / double(1ull << 30);
  std::printf("  median: cp %.3f s (%.2f GiB/s), to-elf %.3f s (%.2f GiB/s)\n", Median(Cp),
              GiB / Median(Cp), Median(ToElf), GiB / Median(ToElf));
  // Writeback and discards only ever slow a run down: the fastest runs are the steadier figure.
  const double Fastest =
      *std::min_element(ToElf.begin(), ToElf.end()) / *std::min_element(Cp.begin(), Cp.end());
  std::printf("  ratio to-elf / cp: %.3f of the medians, %.3f of the fastest (goal <= 1.0)\n\n",
              Median(ToElf) / Median(Cp), Fastest);
}

double MicrosecondsPerRun(const std::string &Path, Command Command) {
  constexpr int Runs = 300;
  Config Settings;
  Settings.Command = Command;
  Settings.ImagePath = Path;
  auto Start = Clock::now();
  // One untimed call first: the first of a process pays for set-up that no later one does.
  for (int Run = -1; Run < Runs; ++Run) {
    if (Run == 0) {
      Start = Clock::now();
    }
    FileSource Input(Path, FileSource::Access::ReadOnly);
    std::ostringstream Out, Err;
    Output Streams{Out, Err, false, {}};
    if (::Run(Settings, Input, Streams).ExitCode != 0) {
      std::fprintf(stderr, "rawdump_bench: %s", Err.str().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - Start).count() / Runs;
}

void TimeInfoAndVerify(const std::filesystem::path &Dir) {
  std::printf(
      "info / verify: microseconds per call (file opened each time), mean of 300 after one "
      "untimed\n");
  std::printf("  %-8s %-10s %10s %10s\n", "ranges", "data", "info", "verify");
  for (uint64_t Total : {64ull << 20, 64ull << 30}) {
    for (uint32_t Ranges : {1u, 64u}) {
      const std::string Image = Dir / "sparse.img";
      WriteBenchImage(Image, {Ranges, Total / Ranges, true});
      const double Info = MicrosecondsPerRun(Image, Command::Info);
      const double Verify = MicrosecondsPerRun(Image, Command::Verify);
      std::filesystem::remove(Image);
      std::printf("  %-8u %-10s %10.1f %10.1f\n", Ranges,
                  Total < (1ull << 30) ? "64 MiB" : "64 GiB", Info, Verify);
    }
  }
}

}  // namespace

int main(int Argc, char **Argv) {
#ifdef RAWDUMP_BENCH_SANITIZED
  std::printf(
      "note: built with sanitizers; configure with -DOFFLINE_DUMP_SANITIZE=OFF for figures\n\n");
#endif
  const std::filesystem::path Parent =
      Argc > 1 ? std::filesystem::path(Argv[1]) : std::filesystem::temp_directory_path();
  std::string Template = (Parent / "rawdump-bench-XXXXXX").string();
  if (::mkdtemp(Template.data()) == nullptr) {
    std::perror("rawdump_bench: mkdtemp");
    return 1;
  }
  const std::filesystem::path Dir = Template;
  CompareToElfWithCp(Dir);
  TimeInfoAndVerify(Dir);
  std::filesystem::remove_all(Dir);
  return 0;
}
