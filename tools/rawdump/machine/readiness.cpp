#include "tools/rawdump/machine/readiness.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <fstream>
#include <sstream>

#include "tools/rawdump/common/parse_number.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/report/json_report.h"

namespace {

std::string Verdict(const ReadinessItem &Item) {
  if (Item.Ok) {
    return "ok";
  }
  return Item.Blocks ? "NOT OK" : "advice";
}

constexpr int NameWidth = 19;
constexpr int VerdictWidth = 7;

void PrintText(const std::vector<ReadinessItem> &Items, Output &Output) {
  fmt::print(Output.Out, "\nready for the next crash:\n");
  for (const ReadinessItem &Item : Items) {
    fmt::print(Output.Out, "{:<{}} {:<{}} {}\n", Item.Name, NameWidth, Verdict(Item), VerdictWidth,
               Item.Found);
    if (!Item.Ok) {
      fmt::print(Output.Out, "{:<{}} to do: {}\n", "", NameWidth + VerdictWidth + 1, Item.ToDo);
    }
  }
}

// status's own object, then the items.
void PrintJson(const std::string &StatusJson, const std::vector<ReadinessItem> &Items, bool Ready,
               bool AllOk, Output &Output) {
  JsonObjectWriter Writer(Output.Out);
  if (!StatusJson.empty()) {
    const auto Status = nlohmann::ordered_json::parse(StatusJson);
    for (const auto &[Name, Value] : Status.items()) {
      Writer.Member(Name, Value);
    }
  }
  Writer.BeginArray("Readiness");
  for (const ReadinessItem &Item : Items) {
    Writer.Element(
        {{"Name", Item.Name},
         {"Ok", Item.Ok},
         {"Found", Item.Found},
         {"ToDo", Item.Ok ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Item.ToDo)},
         {"Blocks", !Item.Ok && Item.Blocks}});
  }
  Writer.EndArray();
  Writer.Member("Ready", Ready);
  Writer.Member("AllOk", AllOk);
  Writer.Close();
}

}  // namespace

const std::vector<ReadinessCheck> &ReadinessChecks() {
  static const std::vector<ReadinessCheck> Checks{
      CheckDriverEntry,  CheckService,       CheckPanicHook,  CheckKernelPanicSettings,
      CheckReservations, CheckDumpPartition, CheckCrashFolder};
  return Checks;
}

std::vector<ReadinessItem> CheckReadiness(const Machine &Machine) {
  const ServiceSettings Settings = ReadServiceSettings(Machine.Readiness.ServiceSettings);
  const ReadinessContext Context{Machine, Settings};
  std::vector<ReadinessItem> Items;
  for (const ReadinessCheck &Check : ReadinessChecks()) {
    try {
      for (ReadinessItem &Item : Check(Context)) {
        Items.push_back(std::move(Item));
      }
    } catch (const std::exception &Error) {
      Items.push_back(Blocking("check failed", Error.what(), "see the message: it names the file"));
    }
  }
  return Items;
}

int RunStatusAll(const Machine &Machine, Output &Output, bool Json) {
  std::ostringstream StatusOut;
  ::Output StatusStreams{StatusOut, Output.Err, false, {}};
  bool VariablesRead = true;
  try {
    RunStatus(Machine, StatusStreams, Json);
  } catch (const RawdumpError &Error) {
    // The rest is worth seeing all the same: it says what to do about it.
    fmt::print(Output.Err, "rawdump: {}\n", Error.what());
    VariablesRead = false;
  }
  std::vector<ReadinessItem> Items = CheckReadiness(Machine);
  bool Ready = VariablesRead;
  bool AllOk = VariablesRead;
  for (const ReadinessItem &Item : Items) {
    AllOk = AllOk && Item.Ok;
    Ready = Ready && (Item.Ok || !Item.Blocks);
  }
  if (Json) {
    PrintJson(StatusOut.str(), Items, Ready, AllOk, Output);
  } else {
    Output.Out << StatusOut.str();
    PrintText(Items, Output);
    fmt::print(Output.Out, "\n{}\n",
               AllOk   ? "all ok: the next crash is dumped and saved"
               : Ready ? "the next crash is dumped; see the advice above"
                       : "NOT READY: the next crash is not dumped until what is NOT OK is done");
  }
  return Ready ? 0 : 1;
}

std::optional<std::vector<uint32_t>> ParseCpuList(const std::string &Text) {
  std::vector<uint32_t> Cpus;
  std::string Trimmed = Text;
  while (!Trimmed.empty() && (Trimmed.back() == '\n' || Trimmed.back() == ' ')) {
    Trimmed.pop_back();
  }
  if (Trimmed.empty()) {
    return Cpus;
  }
  std::istringstream Ranges(Trimmed);
  std::string Range;
  while (std::getline(Ranges, Range, ',')) {
    if (Range.find_first_not_of("0123456789-") != std::string::npos) {
      return std::nullopt;
    }
    const size_t Dash = Range.find('-');
    const auto First = ParseNumber(Range.substr(0, Dash));
    const auto Last = Dash == std::string::npos ? First : ParseNumber(Range.substr(Dash + 1));
    // Bounded: the kernel counts CPUs in the thousands.
    if (!First || !Last || *Last < *First || *Last >= (1u << 16)) {
      return std::nullopt;
    }
    for (uint64_t Cpu = *First; Cpu <= *Last; ++Cpu) {
      Cpus.push_back(static_cast<uint32_t>(Cpu));
    }
  }
  return Cpus;
}

std::string CpuListText(const std::vector<uint32_t> &Cpus) {
  std::vector<std::string> Ranges;
  for (size_t Index = 0; Index < Cpus.size();) {
    size_t End = Index;
    while (End + 1 < Cpus.size() && Cpus[End + 1] == Cpus[End] + 1) {
      ++End;
    }
    Ranges.push_back(End == Index ? fmt::format("{}", Cpus[Index])
                                  : fmt::format("{}-{}", Cpus[Index], Cpus[End]));
    Index = End + 1;
  }
  return Ranges.empty() ? std::string("none") : fmt::format("{}", fmt::join(Ranges, ","));
}

std::string ReadableBytes(uint64_t Bytes) {
  if (Bytes >= (1ull << 30)) {
    return fmt::format("{:.1f} GiB", Bytes / 1073741824.0);
  }
  return fmt::format("{:.1f} MiB", Bytes / 1048576.0);
}

std::optional<std::string> FileText(const std::string &Path) {
  std::ifstream File(Path);
  if (!File) {
    return std::nullopt;
  }
  std::stringstream Text;
  Text << File.rdbuf();
  std::string Content = Text.str();
  while (!Content.empty() && (Content.back() == '\n' || Content.back() == ' ')) {
    Content.pop_back();
  }
  return Content;
}
