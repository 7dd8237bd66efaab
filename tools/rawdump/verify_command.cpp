/*
 * Prints a one-line summary of a valid image; an invalid one leaves through RequireValid's
 * exception before anything is printed.
 */
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/rawdump/commands.h"

void RunVerify(const CommandContext &Context) {
  const DumpImage &Image = Context.Image;
  RequireValid(Image);
  // Null when the image has no context section, which the summary then says in words.
  const DumpSection *Cpu = Image.Context();
  fmt::print(Context.Output.Out, "valid: {} memory ranges ({:#x} bytes), {}, DumpSize {:#x}\n",
             Image.MemoryRangeCount(), Image.MemoryBytes(),
             Cpu ? fmt::format("{} context records", Cpu->ContextCount) : "no processor context",
             Image.Header->DumpSize);
}
