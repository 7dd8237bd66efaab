// The record that a crashed x86-64 operating system leaves for each processor
// in "OfflineCpuContext" (RawDumpContextRecordSize bytes, little-endian). The
// driver carries it unchanged; the dump's readers decode it. Compiles
// freestanding and hosted.
#pragma once

#include "format/raw_dump_format.h"

struct X64ProcessorContext {
  UINT8 Unused[0x30];  // read by no one
  UINT32 ContextFlags;
  UINT32 MxCsr;
  UINT16 SegCs;
  UINT16 SegDs;
  UINT16 SegEs;
  UINT16 SegFs;
  UINT16 SegGs;
  UINT16 SegSs;
  UINT32 EFlags;
  UINT64 Dr0;
  UINT64 Dr1;
  UINT64 Dr2;
  UINT64 Dr3;
  UINT64 Dr6;
  UINT64 Dr7;
  UINT64 Rax;
  UINT64 Rcx;
  UINT64 Rdx;
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rsi;
  UINT64 Rdi;
  UINT64 R8;
  UINT64 R9;
  UINT64 R10;
  UINT64 R11;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT8 FxSaveArea[512];  // as FXSAVE64 stores it
  UINT8 VectorRegisters[26][16];
  UINT64 VectorControl;
  UINT64 DebugControl;
  UINT64 LastBranchToRip;
  UINT64 LastBranchFromRip;
  UINT64 LastExceptionToRip;
  UINT64 LastExceptionFromRip;
};
static_assert(sizeof(X64ProcessorContext) == RawDumpContextRecordSize);
static_assert(offsetof(X64ProcessorContext, ContextFlags) == 0x30);
static_assert(offsetof(X64ProcessorContext, MxCsr) == 0x34);
static_assert(offsetof(X64ProcessorContext, SegCs) == 0x38);
static_assert(offsetof(X64ProcessorContext, SegSs) == 0x42);
static_assert(offsetof(X64ProcessorContext, EFlags) == 0x44);
static_assert(offsetof(X64ProcessorContext, Dr0) == 0x48);
static_assert(offsetof(X64ProcessorContext, Dr7) == 0x70);
static_assert(offsetof(X64ProcessorContext, Rax) == 0x78);
static_assert(offsetof(X64ProcessorContext, Rsp) == 0x98);
static_assert(offsetof(X64ProcessorContext, R11) == 0xD0);
static_assert(offsetof(X64ProcessorContext, R15) == 0xF0);
static_assert(offsetof(X64ProcessorContext, Rip) == 0xF8);
static_assert(offsetof(X64ProcessorContext, FxSaveArea) == 0x100);
static_assert(offsetof(X64ProcessorContext, VectorRegisters) == 0x300);
static_assert(offsetof(X64ProcessorContext, VectorControl) == 0x4A0);
static_assert(offsetof(X64ProcessorContext, LastExceptionFromRip) == 0x4C8);
