/*
 * Shows a dump's x86-64 context records as a text table or a JSON array. Both functions get the
 * section from X64ContextSection and read its records one index at a time, so the number shown is
 * the record's place in the section.
 */
#include "tools/rawdump/report/cpu_listing.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/image/cpu_contexts.h"

void PrintCpuTable(std::ostream &Out, const DumpImage &Image, const ByteView &View) {
  const ContextSection *Section = X64ContextSection(Image);
  if (Section == nullptr || Section->ContextCount == 0) {
    return;
  }
  fmt::print(Out, "\n{:<5} {:<18} {:<18} {:<18} {:<10} {:<6} {}\n", "CPU", "RIP", "RSP", "RBP",
             "EFLAGS", "CS", "SS");
  for (uint32_t Index = 0; Index < Section->ContextCount; ++Index) {
    const X64ProcessorContext Record = ReadX64Context(*Section, View, Index);
    // The widths count the 0x prefix: 18 holds 16 hex digits, 10 holds 8 and 6 holds 4, in line
    // with the heading's columns.
    fmt::print(Out, "{:<5} {:#018x} {:#018x} {:#018x} {:#010x} {:#06x} {:#06x}\n", Index,
               Record.Rip, Record.Rsp, Record.Rbp, Record.EFlags, Record.SegCs, Record.SegSs);
  }
}

nlohmann::ordered_json CpuJson(const DumpImage &Image, const ByteView &View) {
  nlohmann::ordered_json Cpus = nlohmann::ordered_json::array();
  const ContextSection *Section = X64ContextSection(Image);
  // A null section ends the loop before ContextCount is touched, so the result is an empty array,
  // not null.
  for (uint32_t Index = 0; Section != nullptr && Index < Section->ContextCount; ++Index) {
    const X64ProcessorContext Record = ReadX64Context(*Section, View, Index);
    Cpus.push_back({{"Index", Index},
                    {"Rip", fmt::format("{:#x}", Record.Rip)},
                    {"Rsp", fmt::format("{:#x}", Record.Rsp)},
                    {"Rbp", fmt::format("{:#x}", Record.Rbp)},
                    {"EFlags", Record.EFlags},
                    {"Cs", Record.SegCs},
                    {"Ss", Record.SegSs}});
  }
  return Cpus;
}
