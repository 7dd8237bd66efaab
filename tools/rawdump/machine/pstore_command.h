// pstore: at boot, after collect, gives each crash whose last log efi-pstore
// kept (archived by systemd-pstore, or still in its variables) a place in the
// crash folder: beside the dump saved of it, as pstore-dmesg.txt, or, when
// no dump was taken, a folder of its own with that log and a crash.json that
// says so and why, as far as this boot can tell.
#pragma once

#include "tools/rawdump/machine/machine_commands.h"

inline constexpr char PstoreLogFile[] = "pstore-dmesg.txt";

// 0 when every new log found its place (or there was none); 1 when one
// could not be read or saved.
int RunPstore(const PstoreOptions &Options, Machine &Machine, Output &Output);
