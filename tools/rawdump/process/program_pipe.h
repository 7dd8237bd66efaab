// One program's output streamed into another's input by the tool itself,
// never through a shell: makedumpfile -F into ssh. The tool sits in the
// pipe, so that it sees every byte sent (a digest taken on the way) and knows
// how each side ended: a producer that fails half-way is never taken for a
// whole stream, as a shell pipeline without pipefail takes it. Both run as
// RunProgram runs one: process groups of their own, one time bound for the
// two, killed with the tool on an interrupt (ProgramInterrupted).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/rawdump/process/program_run.h"

struct PipeRun {
  std::vector<std::string> Producer;  // empty: Input is the stream
  std::string Input;
  std::vector<std::string> Consumer;
  std::function<void(std::span<const uint8_t> Bytes)> Tap;  // sees each byte sent, in order
  std::optional<std::chrono::seconds> TimeBound;
};

struct PipeOutcome {
  std::optional<ProgramOutcome> Producer;  // with a producer only
  ProgramOutcome Consumer;
  // The consumer's stdout, its first OutputBytesAtMost bytes; its stderr is the tool's.
  std::string Output;
  uint64_t Sent = 0;
  // The consumer stopped reading before the stream's end: the producer was
  // killed, and what it wrote after that was lost.
  bool Cut = false;

  bool Succeeded() const {
    return !Cut && (!Producer || Producer->Succeeded()) && Consumer.Succeeded();
  }
  // What went wrong first, as "NAME exited with status 1"; empty when nothing did.
  std::string Describe(const PipeRun &Run) const;
};

inline constexpr size_t OutputBytesAtMost = size_t{64} << 10;

// Throws RawdumpError only when the processes or pipes cannot be made at all.
PipeOutcome RunPipe(const PipeRun &Run);
