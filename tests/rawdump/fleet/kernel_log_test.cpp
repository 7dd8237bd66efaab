// A crashed kernel's last log read for its crash, as the kernel prints it
// through makedumpfile --dump-dmesg and through efi-pstore and systemd-pstore,
// and the signature that groups crashes of one cause.
#include "tools/rawdump/fleet/kernel_log.h"

#include <gtest/gtest.h>

#include "tools/rawdump/fleet/crash_signature.h"

namespace {

// makedumpfile --dump-dmesg of a sysrq crash: panic() prints its own stack.
constexpr char SysrqPanic[] =
    R"([    0.000000] Linux version 6.1.0-59-amd64 (debian-kernel@lists.debian.org) (gcc-12) #1 SMP PREEMPT_DYNAMIC Debian 6.1.158-1
[   42.123456] sysrq: Trigger a crash
[   42.123500] Kernel panic - not syncing: sysrq triggered crash
[   42.123600] CPU: 1 PID: 345 Comm: bash Tainted: G           O       6.1.0-59-amd64 #1  Debian 6.1.158-1
[   42.123700] Hardware name: QEMU Standard PC (Q35 + ICH9, 2009), BIOS 0.0.0 02/06/2015
[   42.123800] Call Trace:
[   42.123900]  <TASK>
[   42.124000]  dump_stack_lvl+0x44/0x5c
[   42.124100]  panic+0x118/0x2ed
[   42.124200]  ? printk+0x58/0x73
[   42.124300]  sysrq_handle_crash+0x16/0x20
[   42.124400]  __handle_sysrq.cold+0x43/0x11b
[   42.124500]  write_sysrq_trigger+0x24/0x40
[   42.124600]  proc_reg_write+0x56/0xa0
[   42.124700]  vfs_write+0xc7/0x3d0
[   42.124800]  ksys_write+0x5f/0xe0
[   42.124900]  do_syscall_64+0x58/0xc0
[   42.125000]  entry_SYSCALL_64_after_hwframe+0x64/0xce
[   42.125100] RIP: 0033:0x7f1d2b4e2a37
[   42.125200] RSP: 002b:00007ffc8d0a8e48 EFLAGS: 00000246 ORIG_RAX: 0000000000000001
[   42.125300]  </TASK>
[   42.125400] Kernel Offset: 0x2a000000 from 0xffffffff81000000 (relocation range: 0xffffffff80000000-0xffffffffbfffffff)
[   42.125500] ---[ end Kernel panic - not syncing: sysrq triggered crash ]---
)";

// systemd-pstore's dmesg.txt of an oops that panicked: two efi-pstore parts,
// the older first, each with its header; panic() prints no stack after an oops.
constexpr char OopsThenPanic[] = R"(dmesg-efi-179814633002001:
Panic#1 Part2
<6>[  100.000000] badmod: loaded
<1>[  101.500000] BUG: kernel NULL pointer dereference, address: 0000000000000000
<4>[  101.500020] Oops: 0002 [#1] PREEMPT SMP NOPTI
<4>[  101.500030] CPU: 3 PID: 77 Comm: kworker/3:1 Tainted: P           OE      6.1.0-60-amd64 #1  Debian 6.1.160-1
dmesg-efi-179814633001001:
Panic#1 Part1
<4>[  101.500040] Hardware name: QEMU Standard PC (Q35 + ICH9, 2009), BIOS 0.0.0 02/06/2015
<4>[  101.500050] Workqueue: events bad_work_fn [badmod]
<4>[  101.500060] RIP: 0010:bad_work_fn+0x15/0x30 [badmod]
<4>[  101.500070] Code: 00 00 48 c7 04 25 00 00 00 00 2a 00 00 00 c3
<4>[  101.500080] RSP: 0018:ffffb3c1c00d3e60 EFLAGS: 00010246
<4>[  101.500090] Call Trace:
<4>[  101.500100]  <TASK>
<4>[  101.500110]  process_one_work+0x1c7/0x380
<4>[  101.500120]  worker_thread+0x4d/0x380
<4>[  101.500130]  ? rescuer_thread+0x3a0/0x3a0
<4>[  101.500140]  kthread+0xd7/0x100
<4>[  101.500150]  ? kthread_complete_and_exit+0x20/0x20
<4>[  101.500160]  ret_from_fork+0x1f/0x30
<4>[  101.500170]  </TASK>
<4>[  101.500180] Modules linked in: badmod(OE)
<4>[  101.500190] CR2: 0000000000000000
<4>[  101.500200] ---[ end trace 0000000000000000 ]---
<4>[  101.500210] RIP: 0010:bad_work_fn+0x15/0x30 [badmod]
<0>[  101.500300] Kernel panic - not syncing: Fatal exception
<0>[  101.500400] Kernel Offset: disabled
<0>[  101.500500] ---[ end Kernel panic - not syncing: Fatal exception ]---
)";

// A WARN with panic_on_warn on a later kernel's CPU line: panic()'s stack
// runs through the warning's handlers and the exception's RIP into the fault.
constexpr char WarnPanic[] =
    R"([    3.000000] WARNING: CPU: 0 PID: 1 at warnmod.c:12 my_init+0x12/0x30 [warnmod]
[    3.000100] Kernel panic - not syncing: kernel: panic_on_warn set ...
[    3.000200] CPU: 0 UID: 0 PID: 1 Comm: insmod Not tainted 6.12.9-amd64 #1 Debian 6.12.9-1
[    3.000300] Call Trace:
[    3.000400]  <TASK>
[    3.000500]  dump_stack_lvl+0x5d/0x80
[    3.000600]  panic+0x118/0x2f0
[    3.000700]  check_panic_on_warn+0x4e/0x60
[    3.000800]  __warn+0xa1/0x130
[    3.000900]  ? my_init+0x12/0x30 [warnmod 4f2c1a9e0b7d3c55]
[    3.001000]  report_bug+0x189/0x1c0
[    3.001100]  handle_bug+0x3c/0x70
[    3.001200]  exc_invalid_op+0x17/0x70
[    3.001300]  asm_exc_invalid_op+0x1a/0x20
[    3.001400] RIP: 0010:my_init+0x12/0x30 [warnmod 4f2c1a9e0b7d3c55]
[    3.001500] Code: 90 90 0f 0b 31 c0 c3
[    3.001600] RSP: 0018:ffffa4c2c0013d40 EFLAGS: 00010246
[    3.001700]  do_one_initcall+0x5b/0x310
[    3.001800]  do_init_module+0x90/0x260
[    3.001900]  init_module_from_file+0x86/0xc0
[    3.002000]  idempotent_init_module+0x121/0x2b0
[    3.002100]  __x64_sys_finit_module+0x5e/0xb0
[    3.002200]  </TASK>
[    3.002300] Kernel Offset: 0x1c000000 from 0xffffffff81000000
)";

// An oops the kernel survived: no panic, the oops's stack all the same.
constexpr char OopsOnly[] = R"(<4>[  7.100000] Oops: 0000 [#1] PREEMPT SMP NOPTI
<4>[  7.100100] CPU: 2 PID: 901 Comm: cat Not tainted 6.1.0-59-amd64 #1  Debian 6.1.158-1
<4>[  7.100200] RIP: 0010:show_state+0x9/0x20
<4>[  7.100300] Call Trace:
<4>[  7.100400]  <TASK>
<4>[  7.100500]  seq_read_iter+0x11f/0x460
<4>[  7.100600]  vfs_read+0x1b6/0x2e0
<4>[  7.100700]  </TASK>
)";

// A panic that printed no stack (the log ends at the panic).
constexpr char BarePanic[] =
    "[    1.200000] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000009\n";

struct LogCase {
  const char *Name;
  const char *Log;
  std::optional<std::string> Panic;
  std::string PanicUptime;
  std::optional<uint32_t> Cpu;
  std::string Task;
  std::optional<std::string> Taint;
  std::string Release;
  std::vector<std::string> Backtrace;
  std::vector<std::string> Signature;
};

void PrintTo(const LogCase &Case, std::ostream *Out) { *Out << Case.Name; }

class KernelLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(KernelLogTest, ReadsThePanickingCpusCrash) {
  const LogCase &Case = GetParam();
  const KernelCrash Crash = ReadKernelCrash(KernelLogLines(Case.Log));
  EXPECT_EQ(Crash.Panic, Case.Panic);
  EXPECT_EQ(Crash.PanicUptime, Case.PanicUptime);
  EXPECT_EQ(Crash.Cpu, Case.Cpu);
  EXPECT_EQ(Crash.Task, Case.Task);
  EXPECT_EQ(Crash.Taint, Case.Taint);
  EXPECT_EQ(Crash.Release, Case.Release);
  EXPECT_EQ(Crash.Backtrace, Case.Backtrace);
  EXPECT_EQ(SignatureOf(Crash.Backtrace, Crash.Panic).Frames, Case.Signature);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, KernelLogTest,
    ::testing::Values(
        LogCase{
            .Name = "SysrqPanic",
            .Log = SysrqPanic,
            .Panic = "sysrq triggered crash",
            .PanicUptime = "42.123500",
            .Cpu = 1,
            .Task = "bash",
            .Taint = "O",
            .Release = "6.1.0-59-amd64",
            .Backtrace = {"dump_stack_lvl+0x44/0x5c", "panic+0x118/0x2ed", "? printk+0x58/0x73",
                          "sysrq_handle_crash+0x16/0x20", "__handle_sysrq.cold+0x43/0x11b",
                          "write_sysrq_trigger+0x24/0x40", "proc_reg_write+0x56/0xa0",
                          "vfs_write+0xc7/0x3d0", "ksys_write+0x5f/0xe0", "do_syscall_64+0x58/0xc0",
                          "entry_SYSCALL_64_after_hwframe+0x64/0xce"},
            .Signature = {"sysrq_handle_crash", "__handle_sysrq", "write_sysrq_trigger",
                          "proc_reg_write", "vfs_write"}},
        LogCase{.Name = "OopsThenPanicFromPstore",
                .Log = OopsThenPanic,
                .Panic = "Fatal exception",
                .PanicUptime = "101.500300",
                .Cpu = 3,
                .Task = "kworker/3:1",
                .Taint = "POE",
                .Release = "6.1.0-60-amd64",
                .Backtrace = {"bad_work_fn+0x15/0x30 [badmod]", "process_one_work+0x1c7/0x380",
                              "worker_thread+0x4d/0x380", "? rescuer_thread+0x3a0/0x3a0",
                              "kthread+0xd7/0x100", "? kthread_complete_and_exit+0x20/0x20",
                              "ret_from_fork+0x1f/0x30"},
                .Signature = {"bad_work_fn [badmod]", "process_one_work", "worker_thread",
                              "kthread", "ret_from_fork"}},
        LogCase{
            .Name = "WarnWithPanicOnWarn",
            .Log = WarnPanic,
            .Panic = "kernel: panic_on_warn set ...",
            .PanicUptime = "3.000100",
            .Cpu = 0,
            .Task = "insmod",
            .Taint = "",
            .Release = "6.12.9-amd64",
            .Backtrace = {"dump_stack_lvl+0x5d/0x80", "panic+0x118/0x2f0",
                          "check_panic_on_warn+0x4e/0x60", "__warn+0xa1/0x130",
                          "? my_init+0x12/0x30 [warnmod 4f2c1a9e0b7d3c55]",
                          "report_bug+0x189/0x1c0", "handle_bug+0x3c/0x70",
                          "exc_invalid_op+0x17/0x70", "asm_exc_invalid_op+0x1a/0x20",
                          "my_init+0x12/0x30 [warnmod 4f2c1a9e0b7d3c55]",
                          "do_one_initcall+0x5b/0x310", "do_init_module+0x90/0x260",
                          "init_module_from_file+0x86/0xc0", "idempotent_init_module+0x121/0x2b0",
                          "__x64_sys_finit_module+0x5e/0xb0"},
            .Signature = {"my_init [warnmod]", "do_one_initcall", "do_init_module",
                          "init_module_from_file", "idempotent_init_module"}},
        LogCase{.Name = "OopsWithoutPanic",
                .Log = OopsOnly,
                .Panic = std::nullopt,
                .PanicUptime = "",
                .Cpu = 2,
                .Task = "cat",
                .Taint = "",
                .Release = "6.1.0-59-amd64",
                .Backtrace = {"show_state+0x9/0x20", "seq_read_iter+0x11f/0x460",
                              "vfs_read+0x1b6/0x2e0"},
                .Signature = {"show_state", "seq_read_iter", "vfs_read"}},
        LogCase{.Name = "PanicWithoutStack",
                .Log = BarePanic,
                .Panic = "Attempted to kill init! exitcode=0x00000009",
                .PanicUptime = "1.200000",
                .Cpu = std::nullopt,
                .Task = "",
                .Taint = std::nullopt,
                .Release = "",
                .Backtrace = {},
                .Signature = {}},
        LogCase{.Name = "NoCrash",
                .Log = "[    0.000000] Linux version 6.1.0-59-amd64 (gcc) #1 SMP\n[    1.0] cut",
                .Panic = std::nullopt,
                .PanicUptime = "",
                .Cpu = std::nullopt,
                .Task = "",
                .Taint = std::nullopt,
                .Release = "6.1.0-59-amd64",
                .Backtrace = {},
                .Signature = {}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(KernelLogLinesTest, TakesOffLevelsTimesAndPartHeaders) {
  const std::vector<KernelLogLine> Lines = KernelLogLines(
      "dmesg-efi-179814633001001:\nOops#2 Part1\n<4>[  101.500110]  "
      "process_one_work+0x1c7/0x380\r\n"
      "[   5.000000][    T1] with a caller\nno time at all\n[not a time] kept");
  ASSERT_EQ(Lines.size(), 4u);
  EXPECT_EQ(Lines[0].Uptime, "101.500110");
  EXPECT_EQ(Lines[0].Text, "process_one_work+0x1c7/0x380");
  EXPECT_EQ(Lines[1].Uptime, "5.000000");
  EXPECT_EQ(Lines[1].Text, "with a caller");
  EXPECT_EQ(Lines[2].Uptime, "");
  EXPECT_EQ(Lines[2].Text, "no time at all");
  EXPECT_EQ(Lines[3].Text, "[not a time] kept");
}

TEST(CrashSignatureTest, OneCauseAcrossBuildsAndCrashes) {
  const std::optional<std::string> Panic = "Fatal exception";
  const CrashSignature Built =
      SignatureOf({"bad_work_fn+0x15/0x30 [badmod]", "process_one_work+0x1c7/0x380",
                   "worker_thread+0x4d/0x380", "kthread+0xd7/0x100", "ret_from_fork+0x1f/0x30"},
                  Panic);
  // Another build: other offsets, a compiler suffix, a build id, and frames
  // the unwinder could not vouch for between them.
  const CrashSignature Rebuilt =
      SignatureOf({"dump_stack_lvl+0x44/0x5c", "bad_work_fn.cold+0x2/0x9 [badmod 0123abcd]",
                   "? __schedule+0x300/0x900", "process_one_work.isra.0+0x1a0/0x390",
                   "worker_thread+0x51/0x390", "kthread+0xe0/0x110", "ret_from_fork+0x22/0x30",
                   "extra_frame+0x1/0x2"},
                  std::nullopt);
  EXPECT_EQ(Built.Frames, Rebuilt.Frames);
  EXPECT_EQ(Built.Id, Rebuilt.Id);
  EXPECT_EQ(Built.Id.size(), 16u);

  const CrashSignature OtherModule =
      SignatureOf({"bad_work_fn+0x15/0x30 [othermod]", "process_one_work+0x1c7/0x380",
                   "worker_thread+0x4d/0x380", "kthread+0xd7/0x100", "ret_from_fork+0x1f/0x30"},
                  Panic);
  EXPECT_NE(OtherModule.Id, Built.Id);
}

TEST(CrashSignatureTest, WithoutFramesThePanicStringLessItsNumbers) {
  const CrashSignature Nine = SignatureOf({}, "Attempted to kill init! exitcode=0x00000009");
  const CrashSignature Eleven = SignatureOf({}, "Attempted to kill init! exitcode=0x0000000b");
  const CrashSignature Mount =
      SignatureOf({}, "VFS: Unable to mount root fs on unknown-block(0,0)");
  EXPECT_EQ(Nine.Id, Eleven.Id);
  EXPECT_NE(Nine.Id, Mount.Id);
  EXPECT_TRUE(Nine.Frames.empty());
  EXPECT_EQ(SignatureOf({"? only_unreliable+0x1/0x2"}, std::nullopt).Id, "");
}

}  // namespace
