// What info tells of an image beyond its header and table, computed once for
// its text and its JSON: the totals of the table and, of a valid image, each
// x86-64 CPU's registers and how many hold any, the dump boot's firmware's
// share of the memory by the trailer, and the Linux kernel it holds.
#pragma once

#include <optional>
#include <ostream>
#include <vector>

#include "tools/rawdump/linux/vmcoreinfo_source.h"
#include "tools/rawdump/report/cpu_listing.h"
#include "tools/rawdump/report/dump_boot_report.h"
#include "tools/rawdump/report/image_totals.h"
#include "tools/rawdump/report/json_report.h"
#include "tools/rawdump/report/linux_report.h"

// Read only of a valid image: its records and trailer are not to be trusted otherwise.
struct ValidImageSummary {
  std::vector<CpuRegisters> Cpus;
  RegisterCount Registers;
  DumpBootSummary DumpBoot;
  VmcoreInfoChoice Kernel;  // no Info: not a Linux dump, as far as its sources tell
};

struct ImageSummary {
  ImageTotals Totals;
  std::optional<ValidImageSummary> Valid;
};

// Throws RawdumpError when the user's VMCOREINFO file cannot be read.
ImageSummary SummarizeImage(const DumpImage &Image, const ByteView &View,
                            const VmcoreInfoSources &Kernel);

// After a blank line, of a valid image: the totals, the dump boot's
// firmware, the CPUs' table, the kernel; nothing of any other.
void PrintImageSummary(std::ostream &Out, const ImageSummary &Summary);

// "Totals", "Cpus" (empty unless valid), "DumpBootFirmware" and "Linux"
// (null unless valid).
void WriteImageSummary(JsonObjectWriter &Writer, const ImageSummary &Summary);
