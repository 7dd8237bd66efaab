// The commands that work on the running machine instead of an image: the
// crash variables (status, arm, disarm) and whether the dump partition can
// hold this machine's image (check). Each throws RawdumpError on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/rawdump/commands/rawdump.h"
#include "tools/rawdump/machine/efi_variables.h"

struct Machine {
  EfiVariables &Variables;
  std::string MemoryMapFolder;     // the firmware's map as the kernel got it
  std::vector<std::string> Disks;  // searched for dump partitions when none is named
  uint32_t OnlineCpus;
};

bool IsMachineCommand(Command Command);

// Errors are reported once on Output.Err as "rawdump: ...", with exit code 1;
// check exits 1 too when a dump partition is too small.
RunResult RunMachineCommand(const Config &Settings, Machine &Machine, Output &Output);

// This system: libefivar's variables, /sys/firmware/memmap, the disks of /sys/block.
Machine ThisMachine(EfiVariables &Variables);

void RunStatus(const Machine &Machine, Output &Output);
void RunArm(const Config &Settings, Machine &Machine, Output &Output);
void RunDisarm(Machine &Machine, Output &Output);
// False when a dump partition is too small for this machine's image.
bool RunCheck(const Config &Settings, const Machine &Machine, Output &Output);
