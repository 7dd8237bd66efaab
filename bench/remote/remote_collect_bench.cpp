// collect --ssh of a 2800 MiB dump against the same bytes through a shell's
//   makedumpfile -F ... | ssh host 'cat > file'
// side by side, alternating, 3 rounds; the medians and their ratio (goal:
// at most 1.1). makedumpfile is a stand-in that streams the core whole (its
// filtering costs both sides alike, and would only hide the difference):
// every byte of the dump goes through rawdump's pipe and digest. The dump
// lies on a loop device, read in place; the baseline reads an ELF core of
// it made with rawdump to-elf, not counted. Both read from the page cache
// after the first round. Where the kernel has no device-mapper, collect
// writes the core as a file first: then the baseline with its to-elf counted
// is shown too, the pipeline a user of that machine would have.
//   build-bench/bench/remote/remote_collect_bench [FOLDER]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/rawdump/bench_image.h"
#include "bench/rawdump/timed_shell.h"
#include "tests/support/loopback_sshd.h"

namespace {

namespace fs = std::filesystem;

constexpr char StandIn[] = R"(#!/bin/sh
case "$1" in -v|--check-params) exit 0;; esac
for Last; do :; done
case " $* " in
*" -F "*) exec cat "$Last";;
*" --dump-dmesg "*) echo 'Kernel panic - not syncing: bench' > "$Last";;
esac
)";

}  // namespace

int main(int Argc, char **Argv) {
  if (::geteuid() != 0 || LoopbackSshd::Unavailable()) {
    std::fprintf(stderr, "remote_collect_bench: needs root (a loop device) and sshd\n");
    return 1;
  }
  const fs::path Folder =
      fs::path(Argc > 1 ? Argv[1] : fs::temp_directory_path().string()) / "remote_collect_bench";
  fs::remove_all(Folder);
  fs::create_directories(Folder);
  const std::string Image = Folder / "image", Disk = Folder / "disk", Core = Folder / "core";
  // 2800 MiB of memory in 28 ranges, pseudo-random bytes, and the kernel's note.
  const uint64_t Bytes = WriteBenchImage(Image, {28, uint64_t{100} << 20, BenchFill::Random, true});
  const std::string StandInPath = Folder / "makedumpfile";
  std::ofstream(StandInPath) << StandIn;
  fs::permissions(StandInPath, fs::perms::owner_all);
  const LoopbackSshd Server((Folder / "sshd").string());
  const std::string Ssh = fmt::format(
      "ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -p {} -i {} -o UserKnownHostsFile={} "
      "{}@127.0.0.1",
      Server.Port(), Server.Key(), Server.KnownHosts(), Server.User());
  const std::string Remote = Folder / "collector";
  std::vector<double> Collected, Piped, Converted;
  std::string Way;
  for (int Round = 0; Round < 3; ++Round) {
    fs::remove_all(Remote);
    fs::create_directories(Remote);
    // The image again, header and all, on a fresh loop device each round.
    // A whole number of blocks, as a partition is (losetup warns of a part block).
    Must(fmt::format("cp --sparse=always {} {} && truncate -s %4096 {}", Image, Disk, Disk));
    const std::string Loop = Must(fmt::format("losetup --find --show {}", Disk)).Output;
    const std::string Device = Loop.substr(0, Loop.find('\n'));
    const Ran Collect =
        Must(fmt::format("PATH={}:$PATH {} collect --offset 0 --clear-file --crash-dir {} "
                         "--ssh {}@127.0.0.1:{} --ssh-port {} --ssh-key {} --ssh-known-hosts {} "
                         "--host-tag bench {}",
                         Folder.string(), RAWDUMP_PATH, (Folder / "crash").string(), Server.User(),
                         Remote, Server.Port(), Server.Key(), Server.KnownHosts(), Device));
    Must("losetup -d " + Device);
    Way = Collect.Output.find("reading the dump in place") != std::string::npos
              ? "in place"
              : "through a core written as a file";
    Collected.push_back(Collect.Seconds);
    fs::remove(Core);
    Converted.push_back(Must(fmt::format("{} to-elf {} {}", RAWDUMP_PATH, Image, Core)).Seconds);
    const Ran Pipe = Must(
        fmt::format("{} -c -d 31 -F {} | {} 'cat > {}/piped'", StandInPath, Core, Ssh, Remote));
    Piped.push_back(Pipe.Seconds);
  }
  const double Ratio = Median(Collected) / Median(Piped);
  std::printf("dump: %.0f MiB; collect read it %s\n", static_cast<double>(Bytes) / (1 << 20),
              Way.c_str());
  std::printf("collect --ssh: %.2f s (median of 3)\n", Median(Collected));
  std::printf("makedumpfile -F | ssh 'cat > file': %.2f s (median of 3)\n", Median(Piped));
  std::printf("ratio: %.3f (goal: at most 1.1)\n", Ratio);
  if (Way != "in place") {
    std::vector<double> Whole;
    for (size_t Round = 0; Round < Piped.size(); ++Round) {
      Whole.push_back(Converted[Round] + Piped[Round]);
    }
    std::printf("rawdump to-elf, then makedumpfile -F | ssh 'cat > file': %.2f s (median of 3)\n",
                Median(Whole));
    std::printf("ratio to that: %.3f\n", Median(Collected) / Median(Whole));
  }
  fs::remove_all(Folder);
  return 0;
}
