/* SPDX-License-Identifier: GPL-2.0 */
/*
 * One CPU's registers in "OfflineCpuContext": 1232 bytes, little-endian,
 * the record the dump's readers decode. Kept in C beside the module, which
 * cannot include the reader's C++ header; a host test holds the two equal.
 */
#ifndef X64_CONTEXT_RECORD_H
#define X64_CONTEXT_RECORD_H

#include <linux/types.h>

#define X64_CONTEXT_RECORD_SIZE 1232

/* context_flags: the AMD64 architecture bit and the groups filled. */
#define X64_CONTEXT_AMD64 0x100000
#define X64_CONTEXT_CONTROL 0x1
#define X64_CONTEXT_INTEGER 0x2
#define X64_CONTEXT_SEGMENTS 0x4
#define X64_CONTEXT_FLOATING_POINT 0x8
#define X64_CONTEXT_DEBUG_REGISTERS 0x10

struct x64_context_record {
	__u8 unused[0x30];
	__u32 context_flags;
	__u32 mx_csr;
	__u16 seg_cs;
	__u16 seg_ds;
	__u16 seg_es;
	__u16 seg_fs;
	__u16 seg_gs;
	__u16 seg_ss;
	__u32 eflags;
	__u64 dr0;
	__u64 dr1;
	__u64 dr2;
	__u64 dr3;
	__u64 dr6;
	__u64 dr7;
	__u64 rax;
	__u64 rcx;
	__u64 rdx;
	__u64 rbx;
	__u64 rsp;
	__u64 rbp;
	__u64 rsi;
	__u64 rdi;
	__u64 r8;
	__u64 r9;
	__u64 r10;
	__u64 r11;
	__u64 r12;
	__u64 r13;
	__u64 r14;
	__u64 r15;
	__u64 rip;
	__u8 fxsave_area[512];
	__u8 vector_registers[26][16];
	__u64 vector_control;
	__u64 debug_control;
	__u64 last_branch_to_rip;
	__u64 last_branch_from_rip;
	__u64 last_exception_to_rip;
	__u64 last_exception_from_rip;
};

#endif
