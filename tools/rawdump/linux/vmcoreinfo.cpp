#include "tools/rawdump/linux/vmcoreinfo.h"

#include <elf.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/physical_lookup.h"

namespace {

inline constexpr char NoteName[] = "VMCOREINFO";  // with its NUL, the 11 of namesz
constexpr uint64_t NoteNameBytes = 12;            // padded to 4
// 12 bytes of ELF note header and 12 of padded name: the text starts 24 bytes into the note.
constexpr uint64_t NoteHeadBytes = sizeof(Elf64_Nhdr) + NoteNameBytes;
inline constexpr char FirstKey[] = "OSRELEASE=";
// new_utsname's fields are 65 bytes: sysname, nodename, then release.
constexpr uint64_t UtsFieldBytes = 65;
// Two fields of 65 bytes come before release, so it starts at byte 130 of the structure.
constexpr uint64_t UtsReleaseOffset = 2 * UtsFieldBytes;

VmcoreInfoRead Refuse(std::string Why) { return {std::nullopt, std::move(Why)}; }

// Takes the text only if all of it is the number: "12ab" in base 10 stops at "a" and fails.
// std::from_chars accepts no leading space, "+" or "0x". Value may have been written even when the
// result is false, so callers must not use it then.
template <typename T>
bool ParseWhole(std::string_view Text, T &Value, int Base) {
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, Base);
  return !Text.empty() && Error == std::errc() && End == Text.data() + Text.size();
}

// For quoting untrusted bytes in messages: at most 40 are shown, and those outside printable ASCII
// are escaped, a newline as \x0a.
std::string Printable(std::string_view Text) {
  std::string Shown;
  for (char Character : Text.substr(0, 40)) {
    const auto Byte = static_cast<unsigned char>(Character);
    Shown +=
        Byte >= 0x20 && Byte < 0x7f ? std::string(1, Character) : fmt::format("\\x{:02x}", Byte);
  }
  return Text.size() > 40 ? Shown + "..." : Shown;
}

// Bytes of physical memory, or nothing when the image does not hold them all.
std::optional<std::string> ReadPhysicalBytes(const DumpImage &Image, const ByteView &View,
                                             uint64_t Address, uint64_t Length) {
  std::vector<ImagePiece> Pieces;
  // Only the lookup is guarded: memory that the dump lacks gives nothing, while an error from
  // reading the image itself goes on to the caller.
  try {
    Pieces = LocatePhysical(Image, Address, Length);
  } catch (const RawdumpError &) {
    return std::nullopt;
  }
  std::string Bytes;
  for (const ImagePiece &Piece : Pieces) {
    const uint64_t At = Bytes.size();
    Bytes.resize(At + Piece.Length);
    // The pointer is taken after the resize, which may have moved the string's bytes.
    View.ReadInto(Piece.Offset, {reinterpret_cast<uint8_t *>(Bytes.data() + At), Piece.Length});
  }
  return Bytes;
}

}  // namespace

// Returns the value of the first line with this key, as a view into Text that must not outlive
// this object. The "=" has to follow the key at once, so a key that merely begins another line's
// key does not match.
std::optional<std::string_view> VmcoreInfo::Value(std::string_view Key) const {
  std::string_view Rest = Text;
  while (!Rest.empty()) {
    const std::string_view Line = Rest.substr(0, Rest.find('\n'));
    // The last line may lack a newline; the bound keeps the step from passing the end of the text.
    Rest.remove_prefix(std::min(Rest.size(), Line.size() + 1));
    if (Line.size() > Key.size() && Line.starts_with(Key) && Line[Key.size()] == '=') {
      return Line.substr(Key.size() + 1);
    }
  }
  return std::nullopt;
}

VmcoreInfoRead ParseVmcoreInfoText(std::string_view Text) {
  if (!Text.starts_with(FirstKey)) {
    return Refuse(
        fmt::format("the text starts with \"{}\", not \"{}\"", Printable(Text), FirstKey));
  }
  if (Text.size() > VmcoreInfoMaxText) {
    return Refuse(
        fmt::format("{} bytes of text, more than the kernel's {}", Text.size(), VmcoreInfoMaxText));
  }
  // The loop below checks a line when it meets its newline, so an unfinished last line would
  // escape the check.
  if (!Text.ends_with('\n')) {
    return Refuse("the text's last line has no newline");
  }
  uint64_t LineStart = 0;
  for (uint64_t At = 0; At < Text.size(); ++At) {
    const auto Byte = static_cast<unsigned char>(Text[At]);
    if (Byte == '\n') {
      const std::string_view Line = Text.substr(LineStart, At - LineStart);
      // An empty line has no "=" and is refused by the first test, so front() is never called on
      // an empty view.
      if (Line.find('=') == std::string_view::npos || Line.front() == '=') {
        return Refuse(fmt::format("text byte {:#x}: the line \"{}\" is not KEY=value", LineStart,
                                  Printable(Line)));
      }
      LineStart = At + 1;
    } else if (Byte < 0x20 || Byte >= 0x7f) {
      return Refuse(fmt::format("text byte {:#x} is {:#04x}, not printable", At, Byte));
    }
  }
  VmcoreInfo Info{std::string(Text), {}, {}, {}, {}};
  // The value is sure to exist, because the text was found to start with this key and to consist
  // of whole lines.
  Info.OsRelease = std::string(*Info.Value("OSRELEASE"));
  if (Info.OsRelease.empty()) {
    return Refuse("OSRELEASE is empty");
  }
  // The kernel prints KERNELOFFSET in hex, the NUMBERs in decimal.
  const auto Number = [&Info](std::string_view Key, auto &Field, int Base) -> std::string {
    const auto Text = Info.Value(Key);
    // A missing number is no problem and leaves its field empty; only one that is present but
    // malformed refuses the text.
    if (!Text) {
      return {};
    }
    typename std::remove_reference_t<decltype(Field)>::value_type Value;
    if (!ParseWhole(*Text, Value, Base)) {
      return fmt::format("{}={} is not a {} number", Key, Printable(*Text),
                         Base == 16 ? "hex" : "decimal");
    }
    Field = Value;
    return {};
  };
  // All three are parsed before the loop starts, and the first problem in this order is the one
  // reported.
  for (const std::string &Problem :
       {Number("KERNELOFFSET", Info.KernelOffset, 16),
        Number("NUMBER(phys_base)", Info.PhysBase, 10),
        Number("NUMBER(KERNEL_IMAGE_SIZE)", Info.KernelImageSize, 10)}) {
    if (!Problem.empty()) {
      return Refuse(Problem);
    }
  }
  return {std::move(Info), {}};
}

VmcoreInfoRead ReadVmcoreInfoNote(const DumpImage &Image, const ByteView &View, uint64_t Address) {
  const auto Head = ReadPhysicalBytes(Image, View, Address, NoteHeadBytes);
  if (!Head) {
    return Refuse(
        fmt::format("the dump does not hold the {} bytes at {:#x}", NoteHeadBytes, Address));
  }
  Elf64_Nhdr Header;
  // Copied out because the string's bytes need not be aligned for the structure.
  std::memcpy(&Header, Head->data(), sizeof(Header));
  if (Header.n_namesz != sizeof(NoteName)) {
    return Refuse(fmt::format("namesz is {}, expected {}", Header.n_namesz, sizeof(NoteName)));
  }
  // Compares 11 bytes, the closing NUL included; the padding byte after them is not looked at.
  if (std::memcmp(Head->data() + sizeof(Header), NoteName, sizeof(NoteName)) != 0) {
    return Refuse(fmt::format("the name is \"{}\", expected \"VMCOREINFO\\0\"",
                              Printable(Head->substr(sizeof(Header), sizeof(NoteName)))));
  }
  if (Header.n_type != 0) {
    return Refuse(fmt::format("type is {:#x}, expected 0", Header.n_type));
  }
  // Checked before the read, so that a damaged 32-bit size cannot ask for gigabytes. A size of 0
  // passes here and is refused by the parser, which wants the first key.
  if (Header.n_descsz > VmcoreInfoMaxText) {
    return Refuse(fmt::format("descsz is {:#x}, more than the kernel's page of text ({:#x})",
                              Header.n_descsz, VmcoreInfoMaxText));
  }
  const auto Text = ReadPhysicalBytes(Image, View, Address + NoteHeadBytes, Header.n_descsz);
  if (!Text) {
    return Refuse(
        fmt::format("descsz {:#x}: the dump does not hold the text's bytes", Header.n_descsz));
  }
  return ParseVmcoreInfoText(*Text);
}

MemoryCheck CheckVmcoreInfoAgainstMemory(const VmcoreInfo &Info, const DumpImage &Image,
                                         const ByteView &View) {
  const auto Symbol = Info.Value("SYMBOL(init_uts_ns)");
  const auto NameOffset = Info.Value("OFFSET(uts_namespace.name)");
  uint64_t UtsAddress = 0, Offset = 0;
  // An address below the mapping's base would wrap in the subtraction that follows. Nothing here
  // proves a mismatch, so the answer is Unchecked and not Differs.
  if (!Symbol || !NameOffset || !Info.PhysBase || !ParseWhole(*Symbol, UtsAddress, 16) ||
      !ParseWhole(*NameOffset, Offset, 10) || UtsAddress < KernelTextMapBase) {
    return {MemoryMatch::Unchecked,
            "the text gives no init_uts_ns in the kernel's mapping, or no phys_base"};
  }
  // Unsigned sums wrap, so a negative phys_base works as well. For a symbol 0x1a00000 above
  // KernelTextMapBase and a name offset of 4, phys_base 0x1000000 gives 0x2a00086, and -0x1000000
  // gives 0xa00086.
  const uint64_t Physical = UtsAddress - KernelTextMapBase + static_cast<uint64_t>(*Info.PhysBase) +
                            Offset + UtsReleaseOffset;
  const auto Release = ReadPhysicalBytes(Image, View, Physical, UtsFieldBytes);
  if (!Release) {
    return {MemoryMatch::Unchecked,
            fmt::format("the dump does not hold init_uts_ns's release at {:#x}", Physical)};
  }
  // With no NUL in the field, find returns npos and the minimum keeps all 65 bytes.
  const std::string_view Found(Release->data(), std::min(Release->size(), Release->find('\0')));
  if (Found != Info.OsRelease) {
    return {MemoryMatch::Differs,
            fmt::format("the kernel's release at {:#x} is \"{}\", not OSRELEASE={}", Physical,
                        Printable(Found), Info.OsRelease)};
  }
  return {MemoryMatch::Matches,
          fmt::format("init_uts_ns's release at {:#x} is {}", Physical, Info.OsRelease)};
}
