/*
 * Reports the Linux kernel found in a dump, as text lines or as a JSON object. Both forms start
 * from the chosen VMCOREINFO and give up at once when there is none, before any context record is
 * counted. Both take their record counts from CountRegisters, so the two can't disagree on them.
 * PhysBase and the origin's name appear in the JSON only.
 */
#include "tools/rawdump/report/linux_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/image/cpu_contexts.h"
#include "tools/rawdump/report/json_report.h"

namespace {

// Real counts the records that hold registers, Records all those the x86-64 context section
// declares.
struct Registers {
  uint64_t Real;
  uint64_t Records;
};

Registers CountRegisters(const DumpImage &Image, const ByteView &View) {
  // A dump without an x86-64 context section counts as zero records, which the text report words
  // differently from records left zero.
  return {RecordsWithRegisters(Image, View).size(),
          X64ContextSection(Image) ? X64ContextSection(Image)->ContextCount : 0};
}

std::string SignedHex(int64_t Value) {
  // Negating after the cast to unsigned is defined for the lowest int64_t too, where -Value would
  // overflow. For example, -4096 becomes 0xfffffffffffff000, and 0 minus that is 0x1000, printed
  // as "-0x1000".
  return Value < 0 ? "-" + HexText(0 - static_cast<uint64_t>(Value))
                   : HexText(static_cast<uint64_t>(Value));
}

}  // namespace

void PrintLinuxKernel(std::ostream &Out, const VmcoreInfoChoice &Choice, const DumpImage &Image,
                      const ByteView &View) {
  if (!Choice.Info) {
    return;
  }
  const VmcoreInfo &Info = *Choice.Info;
  fmt::print(Out, "\nLinux         {}\n", Info.OsRelease);
  // Any result other than Matches gets the remark.
  fmt::print(Out, "VMCOREINFO    from {}{}\n", Choice.Source,
             Choice.Check.Result == MemoryMatch::Matches ? "" : " (not checked against memory)");
  for (const std::string &Refusal : Choice.Refused) {
    fmt::print(Out, "              refused {}\n", Refusal);
  }
  // An offset of zero is a known value and prints as 0x0; only an absent one is "unknown".
  fmt::print(Out, "KernelOffset  {}\n",
             Info.KernelOffset ? HexText(*Info.KernelOffset) : std::string("unknown"));
  const Registers Count = CountRegisters(Image, View);
  // Records is tested first, as Real is zero in that case too. With 8 records, a Real of 0 prints
  // "all 8 context records are zero" and a Real of 6 prints "6 of 8".
  if (Count.Records == 0) {
    fmt::print(Out, "Registers     none: no x86-64 context records\n");
  } else if (Count.Real == 0) {
    fmt::print(Out, "Registers     none: all {} context records are zero\n", Count.Records);
  } else {
    fmt::print(Out, "Registers     {} of {} context records hold registers\n", Count.Real,
               Count.Records);
  }
}

nlohmann::ordered_json LinuxKernelJson(const VmcoreInfoChoice &Choice, const DumpImage &Image,
                                       const ByteView &View) {
  if (!Choice.Info) {
    return nullptr;
  }
  const VmcoreInfo &Info = *Choice.Info;
  const Registers Count = CountRegisters(Image, View);
  return {{"OsRelease", Info.OsRelease},
          {"VmcoreInfoSource", OriginName(Choice.Origin)},
          {"VmcoreInfoFrom", Choice.Source},
          {"VmcoreInfoCheckedAgainstMemory", Choice.Check.Result == MemoryMatch::Matches},
          {"VmcoreInfoRefused", Choice.Refused},
          {"KernelOffset", Info.KernelOffset ? nlohmann::ordered_json(HexText(*Info.KernelOffset))
                                             : nlohmann::ordered_json(nullptr)},
          {"PhysBase", Info.PhysBase ? nlohmann::ordered_json(SignedHex(*Info.PhysBase))
                                     : nlohmann::ordered_json(nullptr)},
          {"RecordsWithRegisters", Count.Real},
          {"ZeroRecords", Count.Records - Count.Real}};
}
