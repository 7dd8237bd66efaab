#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cerrno>
#include <cstring>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/commands/disk_lock.h"
#include "tools/rawdump/commands/rawdump.h"
#include "tools/rawdump/common/escaped_name.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/report/json_report.h"

namespace {

void RunCommand(const CommandContext &Context) {
  switch (Context.Settings.Command) {
    case Command::Info:
      RunInfo(Context);
      break;
    case Command::Verify:
      RunVerify(Context);
      break;
    case Command::Extract:
      RunExtract(Context);
      break;
    case Command::Read:
      RunRead(Context);
      break;
    case Command::ToElf:
      RunToElf(Context);
      break;
    case Command::Save:
      RunSave(Context);
      break;
    case Command::Clear:
      RunClear(Context);
      break;
    case Command::CheckFromDump:
      RunCheckFromDump(Context);
      break;
    case Command::Scan:
    case Command::Status:
    case Command::Arm:
    case Command::Disarm:
    case Command::KeepVmcoreinfo:
    case Command::Check:
    case Command::Collect:
    case Command::Crashes:
    case Command::Pstore:
      throw RawdumpError("this command reads the running machine, not an image", ExitUsage);
  }
}

bool ReportsJson(const Config &Settings) {
  return Settings.Json &&
         (Settings.Command == Command::Info || Settings.Command == Command::Verify ||
          Settings.Command == Command::Save);
}

void RequireWritten(std::ostream &Out) {
  Out.flush();
  if (!Out) {
    throw RawdumpError(fmt::format("writing to stdout failed: {}", std::strerror(errno)));
  }
}

}  // namespace

void ReportError(std::ostream &Err, const std::string &ImagePath, std::string_view Message) {
  fmt::print(Err, "rawdump: '{}': {}\n", EscapedName(ImagePath), Message);
}

void RequireValid(const DumpImage &Image) {
  if (const auto &Problem = Image.Problem) {
    throw RawdumpError(Problem->Message, Problem->NoDump ? ExitNoDump : ExitBroken);
  }
}

RunResult Run(const Config &Settings, ByteSource &Input, Output &Output) {
  std::optional<DumpLocation> Location;
  try {
    // The one command that reads no table first: it is for disks whose table is lost.
    if (Settings.Command == Command::Scan) {
      RunScan(Input, Output);
      RequireWritten(Output.Out);
      return {ExitOk};
    }
    Location = LocateDump(Input, Settings.Partition, Settings.Offset);
    for (const std::string &Notice : Location->Notices) {
      ReportError(Output.Err, Settings.ImagePath, Notice);
    }
    std::optional<DiskLock> Lock;
    std::optional<ExclusiveHold> Hold;
    if (Settings.Command == Command::Save || Settings.Command == Command::Clear) {
      Lock.emplace(Input, Settings.ImagePath, Output.Err);
    }
    if (Settings.Command == Command::Clear) {
      Hold.emplace(Input,
                   Location->Partition ? std::optional(Location->Partition->Number) : std::nullopt);
    }
    const DumpImage Image = ReadDumpImage(Location->Image);
    RunCommand({Settings, Input, Output, *Location, Image});
    RequireWritten(Output.Out);
    return {ExitOk};
  } catch (const RawdumpError &Error) {
    if (Location) {
      Output.Out.flush();
      ReportError(Output.Err, Settings.ImagePath, WherePrefix(*Location) + Error.what());
      return {Error.Code()};
    }
    return ReportUnreadInput(Settings, Output, Error);
  }
}

RunResult ReportUnreadInput(const Config &Settings, Output &Output, const RawdumpError &Error) {
  if (ReportsJson(Settings)) {
    JsonObjectWriter Writer(Output.Out);
    WriteInputMembers(Writer, Settings.ImagePath, nullptr);
    WriteFailure(Writer, Error.what());
    Writer.Close();
  }
  Output.Out.flush();
  ReportError(Output.Err, Settings.ImagePath, Error.what());
  return {Error.Code()};
}
