/*
 * Translates one decoded x86-64 context record into the two structures that Linux core notes
 * carry, the general registers field by field and the floating-point area as a block. Neither
 * function reads the image or keeps state.
 */
#include "tools/rawdump/elf/elf_thread_notes.h"

#include <elf.h>
#include <sys/procfs.h>
#include <sys/user.h>

#include <cstring>

namespace {

// The memcpy calls below move whole structures between these types, so a size mismatch has to stop
// the build.
static_assert(sizeof(elf_gregset_t) == sizeof(user_regs_struct));
static_assert(sizeof(elf_fpregset_t) == sizeof(X64ProcessorContext::FxSaveArea));

// The record holds no FS/GS base and no syscall number: those stay 0.
user_regs_struct GeneralRegisters(const X64ProcessorContext &R) {
  user_regs_struct Regs{};
  Regs.r15 = R.R15;
  Regs.r14 = R.R14;
  Regs.r13 = R.R13;
  Regs.r12 = R.R12;
  Regs.rbp = R.Rbp;
  Regs.rbx = R.Rbx;
  Regs.r11 = R.R11;
  Regs.r10 = R.R10;
  Regs.r9 = R.R9;
  Regs.r8 = R.R8;
  Regs.rax = R.Rax;
  Regs.rcx = R.Rcx;
  Regs.rdx = R.Rdx;
  Regs.rsi = R.Rsi;
  Regs.rdi = R.Rdi;
  Regs.rip = R.Rip;
  Regs.cs = R.SegCs;
  Regs.eflags = R.EFlags;
  Regs.rsp = R.Rsp;
  Regs.ss = R.SegSs;
  Regs.ds = R.SegDs;
  Regs.es = R.SegEs;
  Regs.fs = R.SegFs;
  Regs.gs = R.SegGs;
  return Regs;
}

}  // namespace

elf_prstatus ThreadStatus(const X64ProcessorContext &Record, uint32_t Index) {
  elf_prstatus Status{};
  // Counted from 1 so that record 0 does not become thread ID 0.
  Status.pr_pid = static_cast<pid_t>(Index + 1);
  // Tells readers that floating-point registers exist for this thread; the NT_FPREGSET note
  // supplies them.
  Status.pr_fpvalid = 1;
  const user_regs_struct Regs = GeneralRegisters(Record);
  // pr_reg is a plain array with the register order of user_regs_struct, so it is filled by
  // copying bytes.
  std::memcpy(&Status.pr_reg, &Regs, sizeof(Regs));
  return Status;
}

elf_fpregset_t ThreadFloatingPoint(const X64ProcessorContext &Record) {
  elf_fpregset_t FloatingPoint;
  std::memcpy(&FloatingPoint, Record.FxSaveArea, sizeof(FloatingPoint));
  return FloatingPoint;
}
