#include "tools/rawdump/machine/running_vmcoreinfo.h"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/byte_source.h"
#include "tools/rawdump/output/output_file.h"

namespace {

constexpr char NoteName[] = "VMCOREINFO";
// /proc/kcore's notes take a few pages; anything far larger is not a kernel's core.
constexpr uint64_t LargestNotes = 1 << 20;

constexpr uint64_t Align4(uint64_t Value) { return (Value + 3) & ~uint64_t{3}; }

std::optional<uint64_t> HexWord(std::string_view Word, bool Prefixed) {
  if (Prefixed && (Word.starts_with("0x") || Word.starts_with("0X"))) {
    Word.remove_prefix(2);
  }
  if (Word.empty() || Word.size() > 16) {
    return std::nullopt;
  }
  uint64_t Value = 0;
  for (char Digit : Word) {
    int Nibble = -1;
    if (Digit >= '0' && Digit <= '9') {
      Nibble = Digit - '0';
    } else if (Digit >= 'a' && Digit <= 'f') {
      Nibble = Digit - 'a' + 10;
    } else if (Digit >= 'A' && Digit <= 'F') {
      Nibble = Digit - 'A' + 10;
    }
    if (Nibble < 0) {
      return std::nullopt;
    }
    Value = Value << 4 | static_cast<uint64_t>(Nibble);
  }
  return Value;
}

class CoreFile {
 public:
  explicit CoreFile(const std::string &Path) : Path_(Path) {
    Fd_ = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd_ < 0) {
      throw RawdumpError(fmt::format("cannot open '{}': {}", Path, std::strerror(errno)));
    }
  }
  ~CoreFile() { ::close(Fd_); }
  CoreFile(const CoreFile &) = delete;
  CoreFile &operator=(const CoreFile &) = delete;

  void Read(uint64_t Offset, void *Out, size_t Size) const {
    const ssize_t Count = ::pread(Fd_, Out, Size, static_cast<off_t>(Offset));
    if (Count < 0) {
      throw RawdumpError(fmt::format("reading '{}' at offset {:#x} failed: {}", Path_, Offset,
                                     std::strerror(errno)));
    }
    if (static_cast<size_t>(Count) != Size) {
      throw RawdumpError(
          fmt::format("'{}': {} bytes at offset {:#x} run past its end", Path_, Size, Offset));
    }
  }

 private:
  std::string Path_;
  int Fd_ = -1;
};

// The text of the VMCOREINFO note among Notes, or nothing.
std::optional<std::string> FindNote(const std::vector<uint8_t> &Notes) {
  uint64_t At = 0;
  while (Notes.size() - At >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr Header;
    std::memcpy(&Header, Notes.data() + At, sizeof(Header));
    const uint64_t Name = At + sizeof(Header);
    const uint64_t Descriptor = Name + Align4(Header.n_namesz);
    const uint64_t End = Descriptor + Align4(Header.n_descsz);
    if (Descriptor > Notes.size() || Descriptor + Header.n_descsz > Notes.size()) {
      return std::nullopt;
    }
    if (Header.n_namesz == sizeof(NoteName) &&
        std::memcmp(Notes.data() + Name, NoteName, sizeof(NoteName)) == 0) {
      return std::string(reinterpret_cast<const char *>(Notes.data() + Descriptor),
                         Header.n_descsz);
    }
    At = std::min<uint64_t>(End, Notes.size());
  }
  return std::nullopt;
}

}  // namespace

std::optional<VmcoreinfoLocation> ParseVmcoreinfoLocation(std::string_view Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' ')) {
    Text.remove_suffix(1);
  }
  const size_t Space = Text.find(' ');
  if (Space == std::string_view::npos) {
    return std::nullopt;
  }
  const auto Address = HexWord(Text.substr(0, Space), true);
  const auto Size = HexWord(Text.substr(Space + 1), false);
  if (!Address || !Size) {
    return std::nullopt;
  }
  return VmcoreinfoLocation{*Address, *Size};
}

std::string VmcoreinfoTextOfCore(const std::string &CorePath) {
  const CoreFile Core(CorePath);
  Elf64_Ehdr Header;
  Core.Read(0, &Header, sizeof(Header));
  if (std::memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0 || Header.e_ident[EI_CLASS] != ELFCLASS64 ||
      Header.e_phentsize != sizeof(Elf64_Phdr)) {
    throw RawdumpError(fmt::format("'{}' is not a 64-bit ELF core", CorePath));
  }
  for (uint16_t Index = 0; Index < Header.e_phnum; ++Index) {
    Elf64_Phdr Program;
    Core.Read(Header.e_phoff + uint64_t{Index} * sizeof(Elf64_Phdr), &Program, sizeof(Program));
    if (Program.p_type != PT_NOTE || Program.p_filesz > LargestNotes) {
      continue;
    }
    std::vector<uint8_t> Notes(Program.p_filesz);
    Core.Read(Program.p_offset, Notes.data(), Notes.size());
    if (auto Text = FindNote(Notes)) {
      return *Text;
    }
  }
  throw RawdumpError(fmt::format("'{}' holds no {} note", CorePath, NoteName));
}

void KeepVmcoreinfoText(const std::string &Text, const std::string &Path) {
  std::error_code Error;
  const auto Folder = std::filesystem::path(Path).parent_path();
  if (!Folder.empty()) {
    std::filesystem::create_directories(Folder, Error);
  }
  if (Error) {
    throw RawdumpError(fmt::format("cannot make '{}': {}", Folder.string(), Error.message()));
  }
  // An output checks that it is not its input; this one has none.
  const MemorySource NoInput({});
  OutputFile Copy(Path, NoInput, -1);
  Copy.Write({reinterpret_cast<const uint8_t *>(Text.data()), Text.size()});
  Copy.Commit();
}
