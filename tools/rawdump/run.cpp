/*
 * Runs one command on a dump image and turns its outcome into an exit code. Run locates the dump
 * in the input, reads its structure, bundles both with the settings and streams into a
 * CommandContext, and hands that to the command's function. Failures travel as RawdumpError from
 * any of these steps to the single handler at the end.
 */
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands.h"
#include "tools/rawdump/rawdump.h"
#include "tools/rawdump/rawdump_error.h"

void ReportError(std::ostream &Err, const std::string &ImagePath, const std::string &Message) {
  fmt::print(Err, "rawdump: '{}': {}\n", ImagePath, Message);
}

// Reading an image records its Problem rather than ending the run, so commands that need a valid
// image call this before using its contents.
void RequireValid(const DumpImage &Image) {
  if (Image.Problem) {
    throw RawdumpError(*Image.Problem);
  }
}

RunResult Run(const Config &Settings, ByteSource &Input, Output &Output) {
  try {
    const DumpLocation Location = LocateDump(Input, Settings.Partition);
    const DumpImage Image = ReadDumpImage(Location.Image);
    const CommandContext Context{Settings, Input, Output, Location, Image};
    switch (Settings.Command) {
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
      case Command::Clear:
        RunClear(Context);
        break;
      case Command::Status:
      case Command::Arm:
      case Command::Disarm:
      case Command::Check:
        // Thrown inside the try block, so it is reported like any other failure and gives exit
        // code 1.
        throw RawdumpError("this command reads the running machine, not an image");
    }
    Output.Out.flush();
    return {0};
  } catch (const RawdumpError &Error) {
    // Flushed before the message is written, so output already produced comes ahead of the error
    // when both streams share a terminal.
    Output.Out.flush();
    ReportError(Output.Err, Settings.ImagePath, Error.what());
    return {1};
  }
}
