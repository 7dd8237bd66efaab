// The commands behind Run. Each throws RawdumpError on failure.
#pragma once

#include "tools/rawdump/commands/rawdump.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/dump_location.h"

struct CommandContext {
  const Config &Settings;
  ByteSource &Input;
  Output &Output;
  const DumpLocation &Location;
  const DumpImage &Image;
};

void RunInfo(const CommandContext &Context);
void RunVerify(const CommandContext &Context);
void RunExtract(const CommandContext &Context);
void RunRead(const CommandContext &Context);
void RunToElf(const CommandContext &Context);
void RunSave(const CommandContext &Context);
void RunClear(const CommandContext &Context);
void RunCheckFromDump(const CommandContext &Context);
// Looks for images without trusting the partition table: exit 0 when one
// verifies, 1 when only broken ones are found, 3 when none.
void RunScan(const ByteSource &Input, Output &Output);

// Throws the image's first broken rule, if it has one, with exit code 3
// when there is no image at all.
void RequireValid(const DumpImage &Image);
