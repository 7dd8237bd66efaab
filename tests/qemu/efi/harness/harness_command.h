// The harness's orders for one boot, as the host writes them:
//   "<action> key=value ...", numbers decimal or 0x-prefixed hex.
#pragma once

#include "uefi/base_types.h"

enum class HarnessAction { Unknown, Setup, Report, Baseline };

struct HarnessCommand {
  HarnessAction Action = HarnessAction::Unknown;
  // Setup: the capability byte, or no variable when HasCapability is false.
  bool HasCapability = false;
  UINT8 Capability = 0;
  UINT32 ContextRecords = 3;
  // Setup ("context=cpus"): the context holds each processor's own registers,
  // not ContextRecords records of known bytes.
  bool CaptureProcessors = false;
  // Setup ("attributes="): the attributes "OfflineCpuContext" is left with.
  UINT32 ContextAttributes = 7;
  UINT8 SetupByte = 1;
  // Setup: whether the probe driver goes before the driver in DriverOrder.
  bool Probe = true;
  // Baseline: bytes to write to the dump partition, and the partition offset
  // of the first ("at=").
  UINT64 BaselineBytes = 0;
  UINT64 BaselineOffset = 0;
};

// False on a word it does not understand.
bool ParseHarnessCommand(const CHAR8 *Text, HarnessCommand *Command);
