// Captures each processor's registers into an x64 context record, as a
// crashed operating system would leave them: the capture routine runs from
// a copy in pages of the caller's, on a stack of the caller's, so the
// record's RIP and RSP point at memory that outlives the harness's image.
#pragma once

#include "format/x64_processor_context.h"
#include "uefi/base_types.h"

// The capture routine's bytes, position-independent, to be copied.
extern "C" const UINT8 CaptureCpuContextStart[];
extern "C" const UINT8 CaptureCpuContextEnd[];

// The copied routine: fills Record (16-byte aligned) with the registers the
// processor holds when called, RSP being StackTop, which it switches to.
// It writes nothing to that stack.
using CaptureCpuContextRoutine = VOID(EFIAPI *)(X64ProcessorContext *Record, UINT64 StackTop);

struct CpuCaptureOrder {
  CaptureCpuContextRoutine Routine;
  X64ProcessorContext *Records;  // one per processor number
  UINT64 *StackTops;             // one per processor number
};

// The processors the firmware reports (1 without MP Services), at most
// Capacity; Bsp is the processor number of the caller.
UINTN CountProcessors(UINTN Capacity, UINTN *Bsp);

// Runs the routine on every processor, each with its own record and stack.
// False, said on the debug port, when a processor could not be captured.
bool CaptureEveryProcessor(const CpuCaptureOrder &Order, UINTN Processors, UINTN Bsp);
