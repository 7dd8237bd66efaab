#include "tools/rawdump/report/image_summary.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

ImageSummary SummarizeImage(const DumpImage &Image, const ByteView &View,
                            const VmcoreInfoSources &Kernel) {
  ImageSummary Summary{.Totals = CountTotals(Image)};
  if (!Image.Valid()) {
    return Summary;
  }
  ValidImageSummary &Valid = Summary.Valid.emplace();
  Valid.Cpus = ReadCpuRegisters(Image, View);
  Valid.Registers = {.WithRegisters = static_cast<uint64_t>(
                         std::count_if(Valid.Cpus.begin(), Valid.Cpus.end(),
                                       [](const CpuRegisters &Cpu) { return Cpu.HoldsRegisters; })),
                     .Records = Valid.Cpus.size()};
  Valid.DumpBoot = SummarizeDumpBoot(Image, View);
  Valid.Kernel = ChooseVmcoreInfo(Image, View, Kernel);
  return Summary;
}

void PrintImageSummary(std::ostream &Out, const ImageSummary &Summary) {
  const auto &Valid = Summary.Valid;
  if (!Valid) {
    return;
  }
  fmt::print(Out, "\n{}\n", TotalsLine(Summary.Totals));
  PrintDumpBootFirmware(Out, Valid->DumpBoot);
  PrintCpuTable(Out, Valid->Cpus);
  PrintLinuxKernel(Out, Valid->Kernel, Valid->Registers);
}

void WriteImageSummary(JsonObjectWriter &Writer, const ImageSummary &Summary) {
  const auto &Valid = Summary.Valid;
  Writer.Member("Totals", TotalsJson(Summary.Totals));
  Writer.Member("Cpus", Valid ? CpuJson(Valid->Cpus) : nlohmann::ordered_json::array());
  Writer.Member("DumpBootFirmware",
                Valid ? DumpBootFirmwareJson(Valid->DumpBoot) : nlohmann::ordered_json(nullptr));
  Writer.Member("Linux", Valid ? LinuxKernelJson(Valid->Kernel, Valid->Registers)
                               : nlohmann::ordered_json(nullptr));
}
