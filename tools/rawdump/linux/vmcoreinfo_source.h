// Where a dump's VMCOREINFO comes from. The dump boot's firmware may have
// overwritten the kernel's note, so four sources are tried in turn: the note
// at the header's OsData (where the kernel said it was), a file the user
// names, the copy `rawdump arm` kept on the crashed machine, and a
// page-aligned copy of the text found in the dump (the kernel's own buffer),
// whose search reads all of the dump's memory but its holes.
// Each must be a VMCOREINFO the kernel could have written and must not
// contradict the dump's memory; the last two must be confirmed by it. No
// VMCOREINFO is better than a wrong one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rawdump/linux/vmcoreinfo.h"

// Where `rawdump arm` keeps the running kernel's VMCOREINFO text.
inline constexpr char ArmedVmcoreInfoPath[] = "/var/lib/offline-dump/vmcoreinfo";

enum class VmcoreInfoOrigin { OsData, File, ArmCopy, Dump };

struct VmcoreInfoSources {
  std::optional<std::string> FilePath;  // the user's, tried after the note at OsData
  std::string ArmCopyPath = ArmedVmcoreInfoPath;
  // The last resort reads all of the dump's memory (but its holes).
  enum class DumpSearch {
    Read,    // when no other source holds
    Skip,    // never: info without --search-dump
    Caller,  // left to the caller, which reads the memory anyway (DumpCopyFinder)
  } Dump = DumpSearch::Read;
};

struct VmcoreInfoChoice {
  std::optional<VmcoreInfo> Info;
  VmcoreInfoOrigin Origin = VmcoreInfoOrigin::OsData;
  std::string Source;  // the one taken, as messages name it
  MemoryCheck Check;   // of the one taken
  // Each source tried before it (or all, when none was taken) and why it was refused.
  std::vector<std::string> Refused;
};

// Throws RawdumpError when the user's file cannot be read; every other
// failure is a refusal. Image must be Valid().
VmcoreInfoChoice ChooseVmcoreInfo(const DumpImage &Image, const ByteView &View,
                                  const VmcoreInfoSources &Sources);

// What a page of the kernel's copy in the dump starts with.
inline constexpr std::string_view VmcoreInfoKey = "OSRELEASE=";

// Collects the pages of a valid image's ranges that start with VmcoreInfoKey
// from bytes of View shown to it as a copy reads them.
class DumpCopyFinder {
 public:
  DumpCopyFinder(const DumpImage &Image, const ByteView &View);
  void Look(uint64_t Offset, std::span<const uint8_t> Bytes);
  // Their offsets in View, in the order seen.
  const std::vector<uint64_t> &Pages() const { return Pages_; }

 private:
  const ByteView &View_;
  uint64_t First_, End_;  // of the ranges' bytes
  std::vector<uint64_t> Pages_;
};

// For DumpSearch::Caller, once the caller has read the memory: takes the
// first of Pages in address order that holds, as the search would have,
// into a Choice that holds none yet.
void TakeDumpCopy(VmcoreInfoChoice &Choice, const DumpImage &Image, const ByteView &View,
                  const std::vector<uint64_t> &Pages);

// What to say of a choice, a line each: why each source before the one
// taken was refused, then the one taken; or, without one, why none was.
std::vector<std::string> ChoiceMessages(const VmcoreInfoChoice &Choice);

// "OsData", "File", "ArmCopy" or "Dump", for JSON.
const char *OriginName(VmcoreInfoOrigin Origin);
