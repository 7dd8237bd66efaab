// collect against what it stands for, side by side in one run: a Linux
// dump image (IMAGE, a real kernel's, for makedumpfile to filter) on a loop
// device (a file when none can be made),
//  1. collected: rawdump collect into a fresh crash folder;
//  2. the baseline: the same device read once (cat to /dev/null), then
//     makedumpfile -c -d 31 and --dump-dmesg on an ELF core of it made
//     beforehand, as collect runs them;
// alternating, 5 rounds; the medians and their ratio (goal: at most 1.2).
// The page cache holds the image after the first round. collect says which
// way it read the dump (in place through device-mapper, or through a core
// written as a file), and the bench prints it.
//   build-bench/bench/rawdump/rawdump_collect_bench IMAGE [FOLDER]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rawdump/timed_shell.h"

namespace {

namespace fs = std::filesystem;

// The copy the round collects from, fresh: collect clears its header.
std::string FreshDevice(const std::string &Image, const std::string &Copy, bool &Loop) {
  Must(fmt::format("cp --sparse=always '{}' '{}'", Image, Copy));
  const Ran Attached = Shell(fmt::format("losetup --find --show '{}'", Copy));
  Loop = Attached.Status == 0;
  return Loop ? Attached.Output.substr(0, Attached.Output.find('\n')) : Copy;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc < 2) {
    std::fprintf(stderr, "usage: rawdump_collect_bench IMAGE [FOLDER]\n");
    return 2;
  }
  const std::string Image = Argv[1];
  const char *Tmp = std::getenv("TMPDIR");
  const fs::path Work = fs::path(Argc > 2 ? Argv[2] : (Tmp ? Tmp : "/tmp")) /
                        fmt::format("rawdump-collect-bench-{}", ::getpid());
  fs::create_directories(Work);
  const std::string Copy = Work / "partition.img", Core = Work / "vmcore";
  // The baseline's core, made once and not timed.
  Must(fmt::format("cp --sparse=always '{}' '{}'", Image, Copy));
  Must(fmt::format("'{}' to-elf '{}' '{}'", RAWDUMP_PATH, Copy, Core));
  const uint64_t ImageBytes = fs::file_size(Image);
  std::vector<double> Collects, Baselines;
  std::string Way;
  for (int Round = 0; Round < 5; ++Round) {
    bool Loop = false;
    const std::string Device = FreshDevice(Image, Copy, Loop);
    const fs::path Crash = Work / fmt::format("crash{}", Round);
    const Ran Collected = Must(
        fmt::format("'{}' collect '{}' --crash-dir '{}'", RAWDUMP_PATH, Device, Crash.string()));
    Collects.push_back(Collected.Seconds);
    if (Way.empty()) {
      const bool InPlace = Collected.Output.find("reading the dump in place") != std::string::npos;
      Way = fmt::format("{}, {}", Loop ? "a loop device" : "a file",
                        InPlace ? "read in place through device-mapper"
                                : "read through an ELF core written as a file");
    }
    fs::remove_all(Crash);
    // The same device, afresh: collect cleared its header.
    Must(fmt::format("cp --sparse=always '{}' '{}'", Image, Copy));
    const Ran Read = Must(fmt::format("cat '{}' > /dev/null", Device));
    if (Loop) {
      Must(fmt::format("losetup --detach '{}'", Device));
    }
    const Ran Dumped =
        Must(fmt::format("makedumpfile -c -d 31 '{}' '{}'", Core, (Work / "dump").string()));
    const Ran Log =
        Must(fmt::format("makedumpfile --dump-dmesg '{}' '{}'", Core, (Work / "dmesg").string()));
    Baselines.push_back(Read.Seconds + Dumped.Seconds + Log.Seconds);
    fs::remove(Work / "dump");
    fs::remove(Work / "dmesg");
  }
  fs::remove_all(Work);
  const double Collect = Median(Collects), Baseline = Median(Baselines);
  std::printf("image: %s, %.1f MiB (%s)\n", Image.c_str(), ImageBytes / 1048576.0, Way.c_str());
  std::printf("collect                                      %8.3f s\n", Collect);
  std::printf("read once + makedumpfile -c -d 31 + dmesg    %8.3f s\n", Baseline);
  std::printf("ratio collect / baseline                     %8.2f (goal <= 1.20)\n",
              Collect / Baseline);
  return 0;
}
