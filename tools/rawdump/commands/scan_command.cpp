// scan: where on a disk with a lost or broken table an image could be, and
// whether each verifies, with the --offset that reads it.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/common/exit_code.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/image_scan.h"
#include "tools/rawdump/output/progress.h"

namespace {

// Header can be read only on the valid branch, as Problem can only on the other: each is set when
// its branch is taken.
std::string Verdict(const DumpImage &Image) {
  if (Image.Valid()) {
    return fmt::format("valid, DumpSize {:#x}", Image.Header->DumpSize);
  }
  return Image.Problem->NoDump ? std::string("no image")
                               : fmt::format("broken: {}", Image.Problem->Message);
}

}  // namespace

void RunScan(const ByteSource &Input, Output &Output) {
  const ByteView Disk(Input);
  std::vector<ScanCandidate> Candidates;
  {
    // The inner scope ends the meter before the first result line is printed.
    Progress Meter(Output.ShowProgress ? &Output.Err : nullptr, "scan", Disk.Size());
    Candidates = ScanForImages(Disk, [&](uint64_t Bytes) { Meter.Advance(Bytes); });
  }
  bool AnyValid = false, AnyImage = false;
  for (const ScanCandidate &Candidate : Candidates) {
    // How long a candidate is remains unknown until its header is read, so the slice runs to the
    // end of the disk and DumpSize is checked against that.
    const DumpImage Image =
        ReadDumpImage(*Disk.Slice(Candidate.Offset, Disk.Size() - Candidate.Offset));
    AnyValid = AnyValid || Image.Valid();
    // A broken image can have a header too. A disk with only such images therefore ends with exit
    // 1 below, while one without any header ends with ExitNoDump.
    AnyImage = AnyImage || Image.Header.has_value();
    fmt::print(Output.Out, "--offset {:#x}: {}; found by {}\n", Candidate.Offset, Verdict(Image),
               fmt::join(Candidate.FoundBy, " and by "));
  }
  if (!AnyImage) {
    throw RawdumpError(
        fmt::format("no image: no dump partition in a table, and no signature at any {}-byte "
                    "boundary",
                    ScanBlockSize),
        ExitNoDump);
  }
  if (!AnyValid) {
    throw RawdumpError("no image found here verifies");
  }
}
