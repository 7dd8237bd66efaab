// The commands behind Run. Each throws RawdumpError on failure.
#pragma once

#include "tools/rawdump/commands/image_commands.h"
#include "tools/rawdump/image/dump_image.h"
#include "tools/rawdump/image/dump_location.h"

// What every command on an image reads and writes.
struct ImageContext {
  const std::string &ImagePath;  // as messages name it
  ByteSource &Input;
  Output &Output;
  const DumpLocation &Location;
  const DumpImage &Image;
};

void RunInfo(const InfoOptions &Options, const ImageContext &Context);
void RunVerify(const VerifyOptions &Options, const ImageContext &Context);
void RunExtract(const ExtractOptions &Options, const ImageContext &Context);
void RunRead(const ReadOptions &Options, const ImageContext &Context);
void RunToElf(const ToElfOptions &Options, const ImageContext &Context);
void RunSave(const SaveOptions &Options, const ImageContext &Context);
void RunClear(const ClearOptions &Options, const ImageContext &Context);
void RunCheckFromDump(const CheckFromDumpOptions &Options, const ImageContext &Context);
// Looks for images without trusting the partition table: exit 0 when one
// verifies, 1 when only broken ones are found, 3 when none.
void RunScan(const ByteSource &Input, Output &Output);

// Throws the image's first broken rule, if it has one, with exit code 3
// when there is no image at all.
void RequireValid(const DumpImage &Image);
