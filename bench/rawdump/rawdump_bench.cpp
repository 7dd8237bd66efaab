// rawdump's benchmark, in one run (or the parts named after the folder:
// copy, sparse, scan, verify, info):
//  1. copy: to-elf and save of a dense 4 GiB image and of a 4 GiB image of
//     mostly zero pages, against cp --sparse=always of the same file on the
//     same filesystem, alternating, all as processes: the ratios of the
//     median times (goal: at most 1.0) and of the outputs' blocks on disk
//     (goal: at most cp's);
//  2. sparse: the same for a 16 GiB image whose zero pages are holes, as a
//     saved dump keeps them (no VMCOREINFO: to-elf looks for one as it copies);
//  3. scan: scan of a dense 4 GiB disk image and of the sparse one against
//     dd of the same file to /dev/null in 1 MiB blocks (goal: at most 1.2);
//  4. verify of a table of 4,000,000 empty sections: time and peak memory;
//  5. info and verify of images of 1 and 64 ranges, of one total size and of
//     another a thousand times larger: time per call should not follow the
//     data size (info looks for no VMCOREINFO in the memory unless asked).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_image.h"
#include "tools/rawdump/commands/image_commands.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Measured {
  double Seconds;
  double PeakMiB;  // the process's largest resident set
};

Measured RunProcess(const std::vector<std::string> &Words) {
  std::vector<char *> Argv;
  Argv.reserve(Words.size() + 1);
  for (const std::string &Word : Words) {
    Argv.push_back(const_cast<char *>(Word.c_str()));
  }
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto Start = Clock::now();
  pid_t Child = 0;
  int Status = 0;
  struct rusage Usage {};
  if (posix_spawnp(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ) != 0 ||
      wait4(Child, &Status, 0, &Usage) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    std::fprintf(stderr, "rawdump_bench: %s failed\n", Words[0].c_str());
    std::exit(1);
  }
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  posix_spawn_file_actions_destroy(&Actions);
  return {Seconds, Usage.ru_maxrss / 1024.0};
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

double AllocatedMiB(const std::string &Path) {
  struct stat Status {};
  ::stat(Path.c_str(), &Status);
  return Status.st_blocks * 512.0 / (1 << 20);
}

struct Copier {
  const char *Name;
  std::vector<std::string> Words;  // the output's path last
};

void CompareWithCp(const std::filesystem::path &Dir, const char *Label, BenchFill Fill,
                   uint64_t RangeBytes) {
  constexpr uint32_t Rounds = 7;
  const std::string Image = Dir / "dump.img", Out = Dir / "out";
  const uint64_t Size = WriteBenchImage(Image, {8, RangeBytes, Fill});
  const Copier Copiers[] = {
      {"cp --sparse=always", {"cp", "--sparse=always", Image, Out}},
      {"rawdump to-elf", {RAWDUMP_PATH, "to-elf", Image, Out}},
      {"rawdump save", {RAWDUMP_PATH, "save", Image, Out}},
  };
  std::printf("%s image of 8 ranges, %.2f GiB (%.0f MiB on disk), %u rounds, alternating\n", Label,
              Size / double(1ull << 30), AllocatedMiB(Image), Rounds);
  Settle(Dir);
  std::vector<double> Seconds[std::size(Copiers)];
  double Blocks[std::size(Copiers)] = {};
  for (uint32_t Round = 0; Round < Rounds; ++Round) {
    for (size_t Index = 0; Index < std::size(Copiers); ++Index) {
      Seconds[Index].push_back(RunProcess(Copiers[Index].Words).Seconds);
      Blocks[Index] = AllocatedMiB(Out);
      std::filesystem::remove(Out);
      Settle(Dir);
    }
  }
  std::filesystem::remove(Image);
  for (size_t Index = 0; Index < std::size(Copiers); ++Index) {
    std::printf("  %-20s median %7.3f s (%5.2f GiB/s), %8.1f MiB on disk", Copiers[Index].Name,
                Median(Seconds[Index]), Size / double(1ull << 30) / Median(Seconds[Index]),
                Blocks[Index]);
    if (Index != 0) {
      std::printf(": time / cp %.3f, blocks / cp %.3f (goal <= 1.0)",
                  Median(Seconds[Index]) / Median(Seconds[0]),
                  Blocks[0] == 0 ? 0.0 : Blocks[Index] / Blocks[0]);
    }
    std::printf("\n");
  }
  std::printf("\n");
}

void CompareScanWithDd(const std::filesystem::path &Dir, const char *Label, BenchFill Fill,
                       uint64_t RangeBytes) {
  constexpr uint32_t Rounds = 7;
  const std::string Image = Dir / "disk.img";
  const uint64_t Size = WriteBenchImage(Image, {8, RangeBytes, Fill});
  const Copier Readers[] = {
      {"dd bs=1M", {"dd", "if=" + Image, "of=/dev/null", "bs=1M"}},
      {"rawdump scan", {RAWDUMP_PATH, "scan", Image}},
  };
  std::printf("scan: %s disk image, %.2f GiB (%.0f MiB on disk), %u rounds, alternating\n", Label,
              Size / double(1ull << 30), AllocatedMiB(Image), Rounds);
  std::vector<double> Seconds[std::size(Readers)];
  for (uint32_t Round = 0; Round < Rounds; ++Round) {
    for (size_t Index = 0; Index < std::size(Readers); ++Index) {
      Seconds[Index].push_back(RunProcess(Readers[Index].Words).Seconds);
    }
  }
  std::filesystem::remove(Image);
  for (size_t Index = 0; Index < std::size(Readers); ++Index) {
    std::printf("  %-20s median %7.3f s (%5.2f GiB/s)", Readers[Index].Name, Median(Seconds[Index]),
                Size / double(1ull << 30) / Median(Seconds[Index]));
    if (Index != 0) {
      std::printf(": time / dd %.3f (goal <= 1.2)", Median(Seconds[Index]) / Median(Seconds[0]));
    }
    std::printf("\n");
  }
  std::printf("\n");
}

// Written by a child of its own: a child's peak resident set starts from its
// parent's, which building 4,000,000 records in memory would make large.
void WriteInAChild(const std::string &Path, const BenchImage &Shape) {
  const pid_t Child = ::fork();
  if (Child == 0) {
    WriteBenchImage(Path, Shape);
    std::_Exit(0);
  }
  int Status = 0;
  if (Child < 0 || ::waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) ||
      WEXITSTATUS(Status) != 0) {
    std::fprintf(stderr, "rawdump_bench: cannot write %s\n", Path.c_str());
    std::exit(1);
  }
}

void VerifyManySections(const std::filesystem::path &Dir) {
  constexpr uint32_t Sections = 4000000, Rounds = 3;
  const std::string Image = Dir / "many.img";
  WriteInAChild(Image, {Sections, 0, BenchFill::Holes});
  std::vector<double> Seconds, Peaks;
  for (uint32_t Round = 0; Round < Rounds; ++Round) {
    const Measured Run = RunProcess({RAWDUMP_PATH, "verify", Image});
    Seconds.push_back(Run.Seconds);
    Peaks.push_back(Run.PeakMiB);
  }
  std::filesystem::remove(Image);
  std::printf(
      "verify of %u empty sections (a %.0f MiB table): median %.3f s, peak resident %.1f MiB "
      "(%.1f bytes a section)\n\n",
      Sections, Sections * 64.0 / (1 << 20), Median(Seconds), Median(Peaks),
      Median(Peaks) * (1 << 20) / Sections);
}

double MicrosecondsPerRun(const std::string &Path, const ImageCommand &Command) {
  constexpr int Runs = 300;
  auto Start = Clock::now();
  // One untimed call first: the first of a process pays for set-up that no later one does.
  for (int Run = -1; Run < Runs; ++Run) {
    if (Run == 0) {
      Start = Clock::now();
    }
    FileSource Input(Path, FileSource::Access::ReadOnly);
    std::ostringstream Out, Err;
    Output Streams{Out, Err, false, {}};
    if (::Run({.Path = Path}, Command, Input, Streams).ExitCode != 0) {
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
  double Info[2][2] = {};
  for (size_t Size = 0; Size < 2; ++Size) {
    const uint64_t Total = Size == 0 ? 64ull << 20 : 64ull << 30;
    for (size_t Shape = 0; Shape < 2; ++Shape) {
      const uint32_t Ranges = Shape == 0 ? 1 : 64;
      const std::string Image = Dir / "sparse.img";
      WriteBenchImage(Image, {Ranges, Total / Ranges, BenchFill::Holes});
      Info[Size][Shape] = MicrosecondsPerRun(Image, InfoOptions{});
      const double Verify = MicrosecondsPerRun(Image, VerifyOptions{});
      std::filesystem::remove(Image);
      std::printf("  %-8u %-10s %10.1f %10.1f\n", Ranges, Size == 0 ? "64 MiB" : "64 GiB",
                  Info[Size][Shape], Verify);
    }
  }
  std::printf("  info, 64 GiB / 64 MiB: %.3f (1 range), %.3f (64 ranges) (goal: about 1)\n",
              Info[1][0] / Info[0][0], Info[1][1] / Info[0][1]);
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
  double Load[3] = {};
  ::getloadavg(Load, 3);
  std::printf("%ld processors online, load average %.2f %.2f %.2f\n\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), Load[0], Load[1], Load[2]);
  const auto Asked = [&](const char *Part) {
    return Argc <= 2 || std::find(Argv + 2, Argv + Argc, std::string_view(Part)) != Argv + Argc;
  };
  if (Asked("copy")) {
    CompareWithCp(Dir, "dense", BenchFill::Random, 512ull << 20);
    CompareWithCp(Dir, "mostly zero (7% data pages)", BenchFill::MostlyZero, 512ull << 20);
  }
  if (Asked("sparse")) {
    CompareWithCp(Dir, "sparse (7% data pages, zero pages holes)", BenchFill::Sparse, 2ull << 30);
  }
  if (Asked("scan")) {
    CompareScanWithDd(Dir, "dense", BenchFill::Random, 512ull << 20);
    CompareScanWithDd(Dir, "sparse (7% data pages, zero pages holes)", BenchFill::Sparse,
                      2ull << 30);
  }
  if (Asked("verify")) {
    VerifyManySections(Dir);
  }
  if (Asked("info")) {
    TimeInfoAndVerify(Dir);
  }
  std::filesystem::remove_all(Dir);
  return 0;
}
