// status: what the next boot will find of the crash variables.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstring>

#include "format/raw_dump_format.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/machine/machine_commands.h"
#include "tools/rawdump/machine/offline_variables.h"
#include "tools/rawdump/report/json_report.h"

namespace {

// Describes the variable from its size and its count alone; the records themselves are not looked
// at.
std::string ContextText(const std::optional<std::vector<uint8_t>> &Context) {
  if (!Context) {
    return "none: nothing waiting, the next boot writes no dump";
  }
  const auto Records = CpuContextRecords(*Context);
  if (!Records) {
    return fmt::format("waiting, but its {} bytes are too short for a record count",
                       Context->size());
  }
  // The count comes from the variable and may be any 32-bit number, so the product is computed in
  // 64 bits. A variable one byte smaller than Needed is reported as short, while extra bytes are
  // not remarked on.
  const uint64_t Needed =
      RawDumpContextRecordsOffset + uint64_t{*Records} * RawDumpContextRecordSize;
  return fmt::format("waiting: {} records in {} bytes{}", *Records, Context->size(),
                     Context->size() < Needed ? fmt::format(" (short of the {} they need)", Needed)
                                              : std::string());
}

std::string CapabilityText(const std::optional<std::vector<uint8_t>> &Capability) {
  if (!Capability) {
    return "none: no dump";
  }
  // With other sizes handled here, a false from DumpPermitted below can only mean that bit 0 is
  // clear: 0x03 reads as permitted, 0x02 as not.
  if (Capability->size() != 1) {
    return fmt::format("{} bytes, not one: taken as absent, no dump", Capability->size());
  }
  return fmt::format("{:#04x}: {}", (*Capability)[0],
                     DumpPermitted(Capability) ? "dump permitted" : "bit 0 clear, no dump");
}

std::string OsDataText(const std::optional<std::vector<uint8_t>> &OsData) {
  if (!OsData) {
    return "none: the image's OsData will be 0";
  }
  if (OsData->size() != sizeof(uint64_t)) {
    // The size is given for any wrong length, but what becomes of the image's OsData is stated
    // only for a variable longer than eight bytes.
    return fmt::format("{} bytes, not eight{}", OsData->size(),
                       OsData->size() > sizeof(uint64_t) ? ": the image's OsData will be 0" : "");
  }
  uint64_t Value = 0;
  std::memcpy(&Value, OsData->data(), sizeof(Value));
  // The width of 18 counts the 0x prefix, so 0x2a is shown with all sixteen digits, as
  // 0x000000000000002a.
  return fmt::format("{:#018x}", Value);
}

// Each variable is null when absent, else its size and what it holds; what
// the next boot makes of it follows the text's rules.
nlohmann::ordered_json ContextJson(const std::optional<std::vector<uint8_t>> &Context) {
  if (!Context) {
    return nullptr;
  }
  const auto Records = CpuContextRecords(*Context);
  // Needed is 0 when there is no count, and any size would satisfy that; Complete therefore tests
  // Records as well.
  const uint64_t Needed =
      Records ? RawDumpContextRecordsOffset + uint64_t{*Records} * RawDumpContextRecordSize : 0;
  // The JSON library makes an object of this list because each inner pair starts with a string;
  // otherwise it would become an array.
  return {{"Bytes", Context->size()},
          {"Records", Records ? nlohmann::ordered_json(*Records) : nullptr},
          {"Complete", Records && Context->size() >= Needed}};
}

nlohmann::ordered_json CapabilityJson(const std::optional<std::vector<uint8_t>> &Capability) {
  if (!Capability) {
    return nullptr;
  }
  // The keys stay the same for a variable of the wrong size: two bytes give Bytes 2, Value null
  // and DumpPermitted false.
  return {{"Bytes", Capability->size()},
          {"Value", Capability->size() == 1 ? nlohmann::ordered_json((*Capability)[0]) : nullptr},
          {"DumpPermitted", DumpPermitted(Capability)}};
}

nlohmann::ordered_json OsDataJson(const std::optional<std::vector<uint8_t>> &OsData) {
  if (!OsData) {
    return nullptr;
  }
  uint64_t Value = 0;
  // Copied only at exactly eight bytes, so that the copy neither reads past the data nor drops
  // part of it. At other sizes the 0 in Value is not reported; the member is null.
  if (OsData->size() == sizeof(Value)) {
    std::memcpy(&Value, OsData->data(), sizeof(Value));
  }
  // The value goes through HexText because many JSON readers keep numbers as doubles, which lose
  // digits above 2^53.
  return {{"Bytes", OsData->size()},
          {"Value",
           OsData->size() == sizeof(Value) ? nlohmann::ordered_json(HexText(Value)) : nullptr}};
}

}  // namespace

void RunStatus(const Machine &Machine, Output &Output, bool Json, bool RequireDriver) {
  if (auto Reason = Machine.Variables.Unreadable()) {
    if (Json) {
      JsonObjectWriter Writer(Output.Out);
      Writer.Member("Problem", {{"Message", *Reason}});
      Writer.Close();
    }
    throw RawdumpError(*Reason);
  }
  const auto Context = Machine.Variables.Read(OfflineCpuContextAsciiName);
  const auto Capability = Machine.Variables.Read(OfflineMemoryDumpUseCapabilityAsciiName);
  const auto OsData = Machine.Variables.Read(OfflineMemoryDumpOsDataAsciiName);
  const auto Firmware = Machine.Firmware ? std::optional(Machine.Firmware()) : std::nullopt;
  if (Json) {
    JsonObjectWriter Writer(Output.Out);
    Writer.Member(OfflineCpuContextAsciiName, ContextJson(Context));
    Writer.Member(OfflineMemoryDumpUseCapabilityAsciiName, CapabilityJson(Capability));
    Writer.Member(OfflineMemoryDumpOsDataAsciiName, OsDataJson(OsData));
    if (Firmware) {
      Writer.Member("Driver", DriverJson(*Firmware));
      Writer.Member("SecureBoot", SecureBootJson(*Firmware));
    }
    Writer.Close();
  } else {
    fmt::print(Output.Out, "{:<31} {}\n", OfflineCpuContextAsciiName, ContextText(Context));
    fmt::print(Output.Out, "{:<31} {}\n", OfflineMemoryDumpUseCapabilityAsciiName,
               CapabilityText(Capability));
    fmt::print(Output.Out, "{:<31} {}\n", OfflineMemoryDumpOsDataAsciiName, OsDataText(OsData));
    if (Firmware) {
      for (const auto &[Name, Text] : FirmwareSideLines(*Firmware)) {
        fmt::print(Output.Out, "{:<31} {}\n", Name, Text);
      }
    }
  }
  if (RequireDriver && Firmware && !Firmware->Ran) {
    throw RawdumpError("the driver did not run at this boot: " + *DriverNotRunReason(*Firmware));
  }
}
