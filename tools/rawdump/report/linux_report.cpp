#include "tools/rawdump/report/linux_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/report/json_report.h"

namespace {

std::string SignedHex(int64_t Value) {
  // Negating after the cast to unsigned is defined for the lowest int64_t too, where -Value would
  // overflow. For example, -4096 becomes 0xfffffffffffff000, and 0 minus that is 0x1000, printed
  // as "-0x1000".
  return Value < 0 ? "-" + HexText(0 - static_cast<uint64_t>(Value))
                   : HexText(static_cast<uint64_t>(Value));
}

}  // namespace

void PrintLinuxKernel(std::ostream &Out, const VmcoreInfoChoice &Choice,
                      const RegisterCount &Registers) {
  if (!Choice.Info) {
    return;
  }
  const VmcoreInfo &Info = *Choice.Info;
  fmt::print(Out, "\nLinux         {}\n", Info.OsRelease);
  fmt::print(Out, "VMCOREINFO    from {}{}\n", Choice.Source,
             Choice.Check.Result == MemoryMatch::Matches ? "" : " (not checked against memory)");
  for (const std::string &Refusal : Choice.Refused) {
    fmt::print(Out, "              refused {}\n", Refusal);
  }
  fmt::print(Out, "KernelOffset  {}\n",
             Info.KernelOffset ? HexText(*Info.KernelOffset) : std::string("unknown"));
  if (Registers.Records == 0) {
    fmt::print(Out, "Registers     none: no x86-64 context records\n");
  } else if (Registers.WithRegisters == 0) {
    fmt::print(Out, "Registers     none: all {} context records are zero\n", Registers.Records);
  } else {
    fmt::print(Out, "Registers     {} of {} context records hold registers\n",
               Registers.WithRegisters, Registers.Records);
  }
}

nlohmann::ordered_json LinuxKernelJson(const VmcoreInfoChoice &Choice,
                                       const RegisterCount &Registers) {
  if (!Choice.Info) {
    return nullptr;
  }
  const VmcoreInfo &Info = *Choice.Info;
  return {{"OsRelease", Info.OsRelease},
          {"VmcoreInfoSource", OriginName(Choice.Origin)},
          {"VmcoreInfoFrom", Choice.Source},
          {"VmcoreInfoCheckedAgainstMemory", Choice.Check.Result == MemoryMatch::Matches},
          {"VmcoreInfoRefused", Choice.Refused},
          {"KernelOffset", Info.KernelOffset ? nlohmann::ordered_json(HexText(*Info.KernelOffset))
                                             : nlohmann::ordered_json(nullptr)},
          {"PhysBase", Info.PhysBase ? nlohmann::ordered_json(SignedHex(*Info.PhysBase))
                                     : nlohmann::ordered_json(nullptr)},
          {"RecordsWithRegisters", Registers.WithRegisters},
          {"ZeroRecords", Registers.Records - Registers.WithRegisters}};
}
