#include "tools/rawdump/linux/vmcoreinfo_source.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>

#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/aligned_buffer.h"
#include "tools/rawdump/image/data_stretches.h"

namespace {

// The text of a file, or nothing when it does not exist; at most one byte
// more than a VMCOREINFO can hold, so an oversized file is refused as such.
std::optional<std::string> ReadText(const std::string &Path, std::string &Problem) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    // errno is read straight after the failed open, before another library call can change it.
    Problem = std::strerror(errno);
    return std::nullopt;
  }
  std::string Text(VmcoreInfoMaxText + 1, '\0');
  File.read(Text.data(), static_cast<std::streamsize>(Text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here, so only
  // badbit counts as a failure.
  if (File.bad()) {
    Problem = "read failed";
    return std::nullopt;
  }
  // A 1800-byte file gives 1800 bytes; one of 5000 gives 4097, one over the limit. An empty file
  // gives an empty string, not nullopt, and is left to the parser.
  Text.resize(static_cast<size_t>(File.gcount()));
  return Text;
}

class Chooser {
 public:
  Chooser(const DumpImage &Image, const ByteView &View, VmcoreInfoChoice Start = {})
      : Image_(Image), View_(View), Choice_(std::move(Start)) {}

  // Takes Read when it holds and memory does not contradict it. A copy the
  // dump itself does not vouch for (arm's, which may be another boot's, or
  // one found by its first bytes) must also be confirmed by memory.
  bool Offer(VmcoreInfoOrigin Origin, std::string Source, VmcoreInfoRead Read) {
    if (!Read.Info) {
      Choice_.Refused.push_back(fmt::format("{}: {}", Source, Read.Refusal));
      return false;
    }
    MemoryCheck Check = CheckVmcoreInfoAgainstMemory(*Read.Info, Image_, View_);
    const bool Vouched = Origin == VmcoreInfoOrigin::OsData || Origin == VmcoreInfoOrigin::File;
    // With an Unchecked result, a text from OsData or File is taken, while the same result refuses
    // one from ArmCopy or Dump.
    if (Check.Result == MemoryMatch::Differs ||
        (!Vouched && Check.Result != MemoryMatch::Matches)) {
      Choice_.Refused.push_back(fmt::format("{}: {}", Source, Check.Detail));
      return false;
    }
    // Moved only now, as the memory check above still reads it.
    Choice_.Info = std::move(Read.Info);
    Choice_.Origin = Origin;
    Choice_.Source = std::move(Source);
    Choice_.Check = std::move(Check);
    return true;
  }

  void Refuse(std::string Why) { Choice_.Refused.push_back(std::move(Why)); }

  // The first page of the dump whose text is a VMCOREINFO that memory
  // agrees with. Only data is read: a page that starts in a hole starts with a
  // zero, and a saved dump keeps its zero pages holes.
  bool ScanDump() {
    AlignedBuffer Chunk(SearchChunk);
    bool Taken = false;
    for (const uint32_t Index : Image_.ByAddress) {
      const MemoryRange &Range = Image_.Ranges[Index];
      ForEachStretch(
          View_, Range.Offset, Range.Size, [&](uint64_t Start, uint64_t Length, bool Hole) {
            const uint64_t End = Start + Length;
            // The pages of the range whose first byte lies in the stretch.
            for (uint64_t Page = Range.Offset + RoundUpToPage(Start - Range.Offset);
                 !Hole && !Taken && Page < End; Page += Chunk.size()) {
              const auto Piece = Chunk.First(std::min<uint64_t>(Chunk.size(), End - Page));
              View_.ReadInto(Page, Piece);
              for (uint64_t At = 0; At < Piece.size() && !Taken; At += RawDumpPageSize) {
                Taken = StartsWithKey(Piece, At) &&
                        OfferPage(Range.Base + (Page + At - Range.Offset), Page + At);
              }
            }
          });
      if (Taken) {
        return true;
      }
    }
    RefuseDumpCopies();
    return false;
  }

  // The pages at Offsets of the view, each a page of a range that starts
  // with the key, in address order, as ScanDump would offer them.
  bool OfferDumpPages(const std::vector<uint64_t> &Offsets) {
    // Ranges lie back to back in table order: the last one starting at or below an offset holds it.
    const auto &Ranges = Image_.Ranges;
    std::vector<std::pair<uint64_t, uint64_t>> Pages;  // address, offset
    for (const uint64_t Offset : Offsets) {
      const auto After = std::upper_bound(
          Ranges.begin(), Ranges.end(), Offset,
          [](uint64_t Value, const MemoryRange &Range) { return Value < Range.Offset; });
      if (After != Ranges.begin() && Offset - (After - 1)->Offset < (After - 1)->Size) {
        Pages.emplace_back((After - 1)->Base + (Offset - (After - 1)->Offset), Offset);
      }
    }
    std::sort(Pages.begin(), Pages.end());
    for (const auto &[Address, Offset] : Pages) {
      if (OfferPage(Address, Offset)) {
        return true;
      }
    }
    RefuseDumpCopies();
    return false;
  }

  // Empties the Chooser, so it must be the last call. Without Info, Origin still reads OsData, its
  // default, and means nothing.
  VmcoreInfoChoice Take() { return std::move(Choice_); }

 private:
  const DumpImage &Image_;
  const ByteView &View_;
  VmcoreInfoChoice Choice_;
  uint64_t Candidates_ = 0;  // pages of the dump refused
  std::string FirstRefusal_;

  static constexpr std::string_view Key = VmcoreInfoKey;
  static constexpr uint64_t SearchChunk = uint64_t{1} << 20;

  static uint64_t RoundUpToPage(uint64_t Value) {
    return (Value + RawDumpPageSize - 1) / RawDumpPageSize * RawDumpPageSize;
  }

  // Whether the page read into Piece from At on starts with the key. Piece
  // ends at a page boundary or at a hole, whose zeros no key runs into.
  static bool StartsWithKey(std::span<const uint8_t> Piece, uint64_t At) {
    return At + Key.size() <= Piece.size() &&
           std::memcmp(Piece.data() + At, Key.data(), Key.size()) == 0;
  }

  void RefuseDumpCopies() {
    Refuse(Candidates_ == 0 ? std::string("no page of the dump starts with OSRELEASE=")
                            : fmt::format("{} page(s) of the dump starting with OSRELEASE= "
                                          "refused, the first: {}",
                                          Candidates_, FirstRefusal_));
  }

  bool OfferPage(uint64_t Address, uint64_t Offset) {
    std::string Text(RawDumpPageSize, '\0');
    View_.ReadInto(Offset, {reinterpret_cast<uint8_t *>(Text.data()), Text.size()});
    // The kernel's buffer is a zeroed page: the text ends at the first NUL.
    Text.resize(std::min(Text.size(), Text.find('\0')));
    const std::string Source = fmt::format("the copy at {:#x} in the dump", Address);
    const size_t Before = Choice_.Refused.size();
    if (Offer(VmcoreInfoOrigin::Dump, Source, ParseVmcoreInfoText(Text))) {
      return true;
    }
    if (Candidates_++ == 0) {
      FirstRefusal_ = Choice_.Refused.back();
    }
    Choice_.Refused.resize(Before);
    return false;
  }
};

}  // namespace

VmcoreInfoChoice ChooseVmcoreInfo(const DumpImage &Image, const ByteView &View,
                                  const VmcoreInfoSources &Sources) {
  Chooser Choose(Image, View);
  const uint64_t OsData = Image.Header->OsData;
  const std::string AtOsData = fmt::format("the note at OsData {:#x}", OsData);
  if (OsData == 0) {
    Choose.Refuse(AtOsData + ": no address");
  } else if (Choose.Offer(VmcoreInfoOrigin::OsData, AtOsData,
                          ReadVmcoreInfoNote(Image, View, OsData))) {
    return Choose.Take();
  }

  if (Sources.FilePath) {
    std::string Problem;
    const auto Text = ReadText(*Sources.FilePath, Problem);
    if (!Text) {
      throw RawdumpError(
          fmt::format("cannot read --vmcoreinfo '{}': {}", *Sources.FilePath, Problem));
    }
    if (Choose.Offer(VmcoreInfoOrigin::File, fmt::format("'{}' (--vmcoreinfo)", *Sources.FilePath),
                     ParseVmcoreInfoText(*Text))) {
      return Choose.Take();
    }
  }

  const std::string ArmCopy = fmt::format("the copy arm kept, '{}'", Sources.ArmCopyPath);
  std::string Problem;
  if (const auto Text = ReadText(Sources.ArmCopyPath, Problem)) {
    if (Choose.Offer(VmcoreInfoOrigin::ArmCopy, ArmCopy, ParseVmcoreInfoText(*Text))) {
      return Choose.Take();
    }
  } else {
    Choose.Refuse(fmt::format("{}: {}", ArmCopy, Problem));
  }

  switch (Sources.Dump) {
    case VmcoreInfoSources::DumpSearch::Read:
      Choose.ScanDump();
      break;
    case VmcoreInfoSources::DumpSearch::Skip:
      Choose.Refuse(
          "a copy in the dump: not searched for, as that reads all of the dump's memory "
          "(--search-dump does)");
      break;
    case VmcoreInfoSources::DumpSearch::Caller:
      break;
  }
  return Choose.Take();
}

DumpCopyFinder::DumpCopyFinder(const DumpImage &Image, const ByteView &View)
    : View_(View),
      First_(RawDumpFirstDataOffset(Image.Header->SectionCount)),
      End_(First_ + Image.MemoryBytes()) {}

void DumpCopyFinder::Look(uint64_t Offset, std::span<const uint8_t> Bytes) {
  const uint64_t Page = RawDumpPageSize;
  const uint64_t End = std::min(Offset + Bytes.size(), End_);
  uint64_t At = Offset <= First_ ? First_ : First_ + (Offset - First_ + Page - 1) / Page * Page;
  for (; At < End; At += Page) {
    const uint64_t Within = At - Offset;
    if (Within + VmcoreInfoKey.size() <= Bytes.size()) {
      if (std::memcmp(Bytes.data() + Within, VmcoreInfoKey.data(), VmcoreInfoKey.size()) == 0) {
        Pages_.push_back(At);
      }
      continue;
    }
    // The key runs past what the copy read at once: its first bytes are read on their own.
    std::string Start(VmcoreInfoKey.size(), '\0');
    if (View_.ReadInto(At, {reinterpret_cast<uint8_t *>(Start.data()), Start.size()}) &&
        Start == VmcoreInfoKey) {
      Pages_.push_back(At);
    }
  }
}

void TakeDumpCopy(VmcoreInfoChoice &Choice, const DumpImage &Image, const ByteView &View,
                  const std::vector<uint64_t> &Pages) {
  Chooser Choose(Image, View, std::move(Choice));
  Choose.OfferDumpPages(Pages);
  Choice = Choose.Take();
}

std::vector<std::string> ChoiceMessages(const VmcoreInfoChoice &Choice) {
  if (!Choice.Info) {
    return {fmt::format("no VMCOREINFO, so the core is no Linux vmcore: {}",
                        fmt::join(Choice.Refused, "; "))};
  }
  std::vector<std::string> Messages;
  for (const std::string &Refusal : Choice.Refused) {
    Messages.push_back(fmt::format("VMCOREINFO: refused {}", Refusal));
  }
  Messages.push_back(fmt::format("VMCOREINFO of Linux {} from {} ({})", Choice.Info->OsRelease,
                                 Choice.Source,
                                 Choice.Check.Result == MemoryMatch::Matches
                                     ? Choice.Check.Detail
                                     : "not checked against memory: " + Choice.Check.Detail));
  return Messages;
}

const char *OriginName(VmcoreInfoOrigin Origin) {
  switch (Origin) {
    case VmcoreInfoOrigin::OsData:
      return "OsData";
    case VmcoreInfoOrigin::File:
      return "File";
    case VmcoreInfoOrigin::ArmCopy:
      return "ArmCopy";
    case VmcoreInfoOrigin::Dump:
      return "Dump";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new one is not handled.
  return "";
}
