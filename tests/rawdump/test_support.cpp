#include "tests/rawdump/test_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/physical_lookup.h"

ToolResult RunTool(std::vector<uint8_t> &Bytes, const ImageCommand &Command, ImageInput Input,
                   std::function<bool(const std::string &)> Confirm) {
  MemorySource Source(Bytes);
  std::ostringstream Out, Err;
  Output Streams{Out, Err, false, std::move(Confirm)};
  if (Input.Path.empty()) {
    Input.Path = "dump.img";
  }
  const RunResult Result = Run(Input, Command, Source, Streams);
  return {Result.ExitCode, Out.str(), Err.str()};
}

ToolResult RunTool(ByteSource &Source, const ImageCommand &Command, const ImageInput &Input,
                   int OutDescriptor) {
  std::ostringstream Out, Err;
  Output Streams{Out, Err, false, {}, OutDescriptor};
  const RunResult Result = Run(Input, Command, Source, Streams);
  return {Result.ExitCode, Out.str(), Err.str()};
}

namespace {

constexpr char NoArmCopy[] = "/nonexistent/offline-dump/vmcoreinfo";

}  // namespace

InfoOptions TestInfo() {
  InfoOptions Info;
  Info.VmcoreInfo.ArmCopyPath = NoArmCopy;
  return Info;
}

ToElfOptions TestToElf() {
  ToElfOptions ToElf;
  ToElf.VmcoreInfo.ArmCopyPath = NoArmCopy;
  return ToElf;
}

std::string ErrorLine(const std::string &Message) {
  return "rawdump: 'dump.img': " + Message + "\n";
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the template has to be a writable string that is
  // kept until Path_ takes the final name.
  std::string Template = (std::filesystem::temp_directory_path() / "rawdump-test-XXXXXX").string();
  if (::mkdtemp(Template.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  Path_ = Template;
}

TempDir::~TempDir() { std::filesystem::remove_all(Path_); }

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
  if (!File) {
    throw std::runtime_error("cannot write " + Path);
  }
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw std::runtime_error("cannot read " + Path);
  }
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

std::string ReadText(const std::string &Path) {
  const auto Bytes = ReadFile(Path);
  return {Bytes.begin(), Bytes.end()};
}

std::vector<std::string> FolderListing(const std::string &Folder) {
  std::vector<std::string> Names;
  std::error_code Error;
  for (const auto &Entry : std::filesystem::directory_iterator(Folder, Error)) {
    Names.push_back(Entry.path().filename().string());
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

ProgramResult RunProgram(const std::string &CommandLine) {
  FILE *Pipe = ::popen((CommandLine + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) {
    throw std::runtime_error("cannot run " + CommandLine);
  }
  std::string Output;
  std::array<char, 4096> Buffer;
  size_t Count = 0;
  // The pipe is drained to its end before pclose waits: a program blocked on a full pipe would not
  // exit.
  while ((Count = std::fread(Buffer.data(), 1, Buffer.size(), Pipe)) != 0) {
    Output.append(Buffer.data(), Count);
  }
  // pclose gives a wait status, not an exit code. A shell ended by a signal yields -1, which no
  // real exit code (0 to 255) equals.
  const int Status = ::pclose(Pipe);
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Output};
}

void PokePhysical(std::vector<uint8_t> &Image, uint64_t Address, std::string_view Bytes) {
  MemorySource Source(Image);
  const ByteView View(Source);
  const DumpImage Read = ReadDumpImage(View);
  if (!Read.Valid()) {
    throw std::logic_error("PokePhysical needs a valid image");
  }
  uint64_t Done = 0;
  // Bytes that cross from one range into another come back as several pieces. Done is the position
  // in Bytes, so the pieces must arrive in address order.
  for (const ImagePiece &Piece : LocatePhysical(Read, Address, Bytes.size())) {
    std::copy_n(Bytes.data() + Done, Piece.Length,
                Image.begin() + static_cast<ptrdiff_t>(Piece.Offset));
    Done += Piece.Length;
  }
}
