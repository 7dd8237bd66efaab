// save through a failing sector, against a plain save of the same device, in
// one run: an image of 1 GiB of pseudo-random data on a loop device (a file
// when no loop device can be made), saved
//  1. plainly (the kernel's copy from the device),
//  2. through a byte source that reads the device with no fault, and
//  3. through the same source with one 4 KiB block that never reads,
// alternating, 5 rounds; the medians and their ratios. The page cache holds
// the image after the first round, so the figures are the tool's cost, not
// the disk's.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/rawdump/timed_shell.h"
#include "bench_image.h"
#include "tools/rawdump/commands/image_commands.h"
#include "tools/rawdump/common/rawdump_error.h"

namespace {

// The device's reads, with one block that fails every time, as a dead sector does.
class FaultySource : public ByteSource {
 public:
  FaultySource(const ByteSource &Device, uint64_t BadOffset, uint64_t BadLength)
      : Device_(Device), BadOffset_(BadOffset), BadLength_(BadLength) {}
  uint64_t Size() const override { return Device_.Size(); }
  void Read(uint64_t Offset, std::span<uint8_t> Out) const override {
    if (Offset < BadOffset_ + BadLength_ && BadOffset_ < Offset + Out.size()) {
      throw RawdumpError(fmt::format("read of {} bytes at offset {:#x} failed: Input/output error",
                                     Out.size(), Offset));
    }
    Device_.Read(Offset, Out);
  }
  void Write(uint64_t, std::span<const uint8_t>) override {}
  void Sync() override {}
  std::optional<uint32_t> BlockSize() const override { return Device_.BlockSize(); }

 private:
  const ByteSource &Device_;
  uint64_t BadOffset_, BadLength_;
};

double SaveSeconds(ByteSource &Input, const std::string &Name, const std::string &Out,
                   int &ExitCode) {
  SaveOptions Save;
  Save.SavePath = Out;
  std::ostringstream Stdout, Stderr;
  Output Streams{Stdout, Stderr, false, {}, -1};
  const auto Start = std::chrono::steady_clock::now();
  ExitCode = Run({.Path = Name}, Save, Input, Streams).ExitCode;
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  // The bad block's own lines are the expected ones; anything else is a fault of the bench.
  if (ExitCode != 0 && Stderr.str().find("unreadable") == std::string::npos) {
    std::fprintf(stderr, "%s", Stderr.str().c_str());
  }
  std::filesystem::remove(Out);
  return Seconds;
}

std::string AttachLoop(const std::string &File) {
  FILE *Pipe = ::popen(fmt::format("losetup --find --show '{}' 2>/dev/null", File).c_str(), "r");
  char Line[256] = {};
  const bool Read = Pipe != nullptr && std::fgets(Line, sizeof(Line), Pipe) != nullptr;
  if (Pipe != nullptr) {
    ::pclose(Pipe);
  }
  std::string Device = Read ? Line : "";
  Device.erase(std::remove(Device.begin(), Device.end(), '\n'), Device.end());
  return Device;
}

}  // namespace

int main(int Argc, char **Argv) {
  const std::filesystem::path Dir =
      Argc > 1 ? Argv[1] : std::filesystem::temp_directory_path().string();
  const std::string Image = Dir / "rescue-bench.img", Out = Dir / "rescue-bench.out";
  const uint64_t Size = WriteBenchImage(Image, {8, 128ull << 20, BenchFill::Random});
  // A loop device ends at the last whole sector: the partition is padded as a real one is.
  std::filesystem::resize_file(Image, (Size + 4095) & ~uint64_t{4095});
  const std::string Loop = AttachLoop(Image);
  const std::string Input = Loop.empty() ? Image : Loop;
  // A block in the middle of the fourth range.
  const uint64_t BadOffset = (Size / 2) & ~uint64_t{4095};
  std::printf("save of %.2f GiB from %s (%s), one 4 KiB block at %#llx unreadable\n",
              Size / double(1ull << 30), Input.c_str(), Loop.empty() ? "a file" : "a loop device",
              static_cast<unsigned long long>(BadOffset));
  int Codes[3] = {};
  std::vector<double> Seconds[3];
  {
    FileSource Device(Input, FileSource::Access::ReadOnly);
    FaultySource Clean(Device, 0, 0), Faulty(Device, BadOffset, 4096);
    ByteSource *Sources[3] = {&Device, &Clean, &Faulty};
    for (int Round = 0; Round < 5; ++Round) {
      for (int Index = 0; Index < 3; ++Index) {
        Seconds[Index].push_back(SaveSeconds(*Sources[Index], Input, Out, Codes[Index]));
      }
    }
  }
  if (!Loop.empty()) {
    std::system(fmt::format("losetup --detach {}", Loop).c_str());
  }
  std::filesystem::remove(Image);
  const char *Names[3] = {"plain save (kernel copy)", "through the source, no fault",
                          "through the source, one bad block"};
  for (int Index = 0; Index < 3; ++Index) {
    std::printf("  %-36s median %7.3f s (%5.2f GiB/s), exit %d", Names[Index],
                Median(Seconds[Index]), Size / double(1ull << 30) / Median(Seconds[Index]),
                Codes[Index]);
    if (Index != 0) {
      std::printf(": time / plain %.3f", Median(Seconds[Index]) / Median(Seconds[0]));
    }
    if (Index == 2) {
      std::printf(", / no fault %.3f", Median(Seconds[2]) / Median(Seconds[1]));
    }
    std::printf("\n");
  }
  return 0;
}
