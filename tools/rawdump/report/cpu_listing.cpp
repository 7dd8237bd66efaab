#include "tools/rawdump/report/cpu_listing.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/image/cpu_contexts.h"

std::vector<CpuRegisters> ReadCpuRegisters(const DumpImage &Image, const ByteView &View) {
  std::vector<CpuRegisters> Cpus;
  const ContextSection *Section = X64ContextSection(Image);
  for (uint32_t Index = 0; Section != nullptr && Index < Section->ContextCount; ++Index) {
    const X64ProcessorContext Record = ReadX64Context(*Section, View, Index);
    Cpus.push_back({.Index = Index,
                    .Rip = Record.Rip,
                    .Rsp = Record.Rsp,
                    .Rbp = Record.Rbp,
                    .EFlags = Record.EFlags,
                    .Cs = Record.SegCs,
                    .Ss = Record.SegSs,
                    .HoldsRegisters = HoldsRegisters(Record)});
  }
  return Cpus;
}

void PrintCpuTable(std::ostream &Out, const std::vector<CpuRegisters> &Cpus) {
  if (Cpus.empty()) {
    return;
  }
  fmt::print(Out, "\n{:<5} {:<18} {:<18} {:<18} {:<10} {:<6} {}\n", "CPU", "RIP", "RSP", "RBP",
             "EFLAGS", "CS", "SS");
  for (const CpuRegisters &Cpu : Cpus) {
    fmt::print(Out, "{:<5} {:#018x} {:#018x} {:#018x} {:#010x} {:#06x} {:#06x}\n", Cpu.Index,
               Cpu.Rip, Cpu.Rsp, Cpu.Rbp, Cpu.EFlags, Cpu.Cs, Cpu.Ss);
  }
}

nlohmann::ordered_json CpuJson(const std::vector<CpuRegisters> &Cpus) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const CpuRegisters &Cpu : Cpus) {
    List.push_back({{"Index", Cpu.Index},
                    {"Rip", fmt::format("{:#x}", Cpu.Rip)},
                    {"Rsp", fmt::format("{:#x}", Cpu.Rsp)},
                    {"Rbp", fmt::format("{:#x}", Cpu.Rbp)},
                    {"EFlags", Cpu.EFlags},
                    {"Cs", Cpu.Cs},
                    {"Ss", Cpu.Ss}});
  }
  return List;
}
