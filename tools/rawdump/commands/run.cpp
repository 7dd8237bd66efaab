#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cerrno>
#include <cstring>

#include "tools/rawdump/commands/commands.h"
#include "tools/rawdump/commands/disk_lock.h"
#include "tools/rawdump/commands/image_commands.h"
#include "tools/rawdump/common/escaped_name.h"
#include "tools/rawdump/common/overloaded.h"
#include "tools/rawdump/common/rawdump_error.h"
#include "tools/rawdump/report/json_report.h"

namespace {

void RunCommand(const ImageCommand &Command, const ImageContext &Context) {
  std::visit(Overloaded{
                 [&](const InfoOptions &Options) { RunInfo(Options, Context); },
                 [&](const VerifyOptions &Options) { RunVerify(Options, Context); },
                 [&](const ExtractOptions &Options) { RunExtract(Options, Context); },
                 [&](const ReadOptions &Options) { RunRead(Options, Context); },
                 [&](const ToElfOptions &Options) { RunToElf(Options, Context); },
                 [&](const SaveOptions &Options) { RunSave(Options, Context); },
                 [&](const ClearOptions &Options) { RunClear(Options, Context); },
                 [&](const CheckFromDumpOptions &Options) { RunCheckFromDump(Options, Context); },
                 [](const ScanOptions &) {},  // run before any table is read
             },
             Command);
}

bool ReportsJson(const ImageCommand &Command) {
  return std::visit(Overloaded{
                        [](const InfoOptions &Options) { return Options.Json; },
                        [](const VerifyOptions &Options) { return Options.Json; },
                        [](const SaveOptions &Options) { return Options.Json; },
                        [](const auto &) { return false; },
                    },
                    Command);
}

// Save and clear take the disk's lock before they read the header.
bool LocksDisk(const ImageCommand &Command) {
  return std::holds_alternative<SaveOptions>(Command) ||
         std::holds_alternative<ClearOptions>(Command);
}

void RequireWritten(std::ostream &Out) {
  // Buffered output may fail only when it is flushed, so without this a full disk could still end
  // with exit 0.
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
  // Problem is empty for a valid image. NoDump separates a partition that holds no dump (exit 3)
  // from a damaged one (exit 1).
  if (const auto &Problem = Image.Problem) {
    throw RawdumpError(Problem->Message, Problem->NoDump ? ExitNoDump : ExitBroken);
  }
}

bool WritesInput(const ImageCommand &Command) {
  return std::holds_alternative<ClearOptions>(Command);
}

RunResult Run(const ImageInput &Input, const ImageCommand &Command, ByteSource &Source,
              Output &Output) {
  std::optional<DumpLocation> Location;
  try {
    // The one command that reads no table first: it is for disks whose table is lost.
    if (std::holds_alternative<ScanOptions>(Command)) {
      RunScan(Source, Output);
      RequireWritten(Output.Out);
      return {ExitOk};
    }
    Location = LocateDump(Source, Input.Partition, Input.Offset);
    for (const std::string &Notice : Location->Notices) {
      ReportError(Output.Err, Input.Path, Notice);
    }
    std::optional<DiskLock> Lock;
    std::optional<ExclusiveHold> Hold;
    if (LocksDisk(Command)) {
      Lock.emplace(Source, Input.Path, Output.Err);
    }
    if (WritesInput(Command)) {
      Hold.emplace(Source,
                   Location->Partition ? std::optional(Location->Partition->Number) : std::nullopt);
    }
    const DumpImage Image = ReadDumpImage(Location->Image);
    RunCommand(Command, {Input.Path, Source, Output, *Location, Image});
    RequireWritten(Output.Out);
    return {ExitOk};
  } catch (const RawdumpError &Error) {
    if (Location) {
      Output.Out.flush();
      ReportError(Output.Err, Input.Path, WherePrefix(*Location) + Error.what());
      return {Error.Code()};
    }
    return ReportUnreadInput(Input, Command, Output, Error);
  }
}

RunResult ReportUnreadInput(const ImageInput &Input, const ImageCommand &Command, Output &Output,
                            const RawdumpError &Error) {
  if (ReportsJson(Command)) {
    JsonObjectWriter Writer(Output.Out);
    WriteInputMembers(Writer, Input.Path, nullptr);
    WriteFailure(Writer, Error.what());
    Writer.Close();
  }
  Output.Out.flush();
  ReportError(Output.Err, Input.Path, Error.what());
  return {Error.Code()};
}
