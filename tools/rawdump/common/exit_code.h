// The tool's exit codes, for scripts.
#pragma once

constexpr int ExitOk = 0;      // valid, or done
constexpr int ExitBroken = 1;  // a broken image, or an I/O error
constexpr int ExitUsage = 2;   // the command line is wrong
constexpr int ExitNoDump = 3;  // no complete dump on the partition
// collect saved the dump, but not all of it as asked: makedumpfile is missing
// or failed, so the ELF core stands in for its dump, or the kernel's log is missing.
constexpr int ExitPartial = 4;
