// SPDX-License-Identifier: GPL-2.0
/*
 * offline_dump_panic: at a panic, leaves every CPU's registers in the UEFI
 * variable "OfflineCpuContext", which makes the firmware's offline dump
 * driver write memory and registers to the dump partition at the next boot.
 *
 * Everything the panic path needs is prepared at load: the variable's
 * buffer, the number of records the firmware takes, and where every
 * possible CPU's crash_notes lie (the kernel fills them on its crash path
 * when crash_kexec_post_notifiers is set). At panic nothing is allocated,
 * nothing sleeps and no lock is waited for; the wait for the stopped CPUs'
 * notes is bounded by stop_wait_ms.
 *
 * Panics in NMI context (hard lockups, a BMC's NMI button) take the same
 * path, with two choices made for them: the one lock taken is the runtime
 * wrapper's, by trylock (efivars' own lock guards nothing the firmware
 * needs, and the storage check behind it makes a second firmware call and
 * may allocate); and the firmware call runs with the NMI's count taken out
 * of preempt_count, since the FPU guard of the kernel's EFI call refuses in
 * NMI with a WARNING. What that guard protects, the interrupted task's FPU
 * state, is never used again after a panic, and this CPU never returns
 * into what the NMI interrupted. What remains is the trylock's spinlock,
 * held for a few instructions around each runtime call: a CPU stopped
 * inside them would hang this panic, which no interface lets a module
 * avoid.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/crash_core.h>
#include <linux/delay.h>
#include <linux/efi.h>
#include <linux/elfcore.h>
#include <linux/fs.h>
#include <linux/kdebug.h>
#include <linux/kexec.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/panic_notifier.h>
#include <linux/percpu.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>
#include <linux/ucs2_string.h>
#include <linux/version.h>
#include <asm/debugreg.h>
#include <asm/fpu/types.h>
#include <asm/kexec.h>
#include <asm/user.h>

#include "x64_context_record.h"

/* The variable: a record count, four unused bytes, then the records. */
struct x64_context_variable {
	u32 count;
	u32 unused;
	struct x64_context_record records[];
};

static_assert(sizeof(struct x64_context_record) == X64_CONTEXT_RECORD_SIZE);
static_assert(offsetof(struct x64_context_record, context_flags) == 0x30);
static_assert(offsetof(struct x64_context_record, mx_csr) == 0x34);
static_assert(offsetof(struct x64_context_record, seg_cs) == 0x38);
static_assert(offsetof(struct x64_context_record, seg_ss) == 0x42);
static_assert(offsetof(struct x64_context_record, eflags) == 0x44);
static_assert(offsetof(struct x64_context_record, dr0) == 0x48);
static_assert(offsetof(struct x64_context_record, dr7) == 0x70);
static_assert(offsetof(struct x64_context_record, rax) == 0x78);
static_assert(offsetof(struct x64_context_record, rip) == 0xf8);
static_assert(offsetof(struct x64_context_record, fxsave_area) == 0x100);
static_assert(offsetof(struct x64_context_record, vector_registers) == 0x300);
static_assert(offsetof(struct x64_context_record, last_exception_from_rip) ==
	      0x4c8);
static_assert(offsetof(struct x64_context_variable, records) == 8);
static_assert(sizeof(struct fxregs_state) ==
	      sizeof_field(struct x64_context_record, fxsave_area));
static_assert(sizeof(elf_gregset_t) == sizeof(struct user_regs_struct));

#define VARIABLE_ATTRIBUTES                                         \
	(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | \
	 EFI_VARIABLE_RUNTIME_ACCESS)

static efi_guid_t vendor_guid = EFI_GUID(0x77fa9abd, 0x0359, 0x4d32, 0xbd,
					 0x60, 0x28, 0xf4, 0xe7, 0x8f, 0x78,
					 0x4b);
/* The record's GUID, under which the driver leaves its sign of this boot's run. */
static efi_guid_t record_guid = EFI_GUID(0x3804cf02, 0x8538, 0x11e2, 0x88,
					 0x47, 0x8d, 0xf1, 0x60, 0x88, 0x70,
					 0x9b);
static efi_char16_t cpu_context_name[] = u"OfflineCpuContext";
static efi_char16_t driver_run_name[] = u"OfflineDumpConfigTable";
static efi_char16_t os_data_name[] = u"OfflineMemoryDumpOsData";
static efi_char16_t use_capability_name[] = u"OfflineMemoryDumpUseCapability";

/* Named apart from the kernel's own crash_notes, which it does not export. */
static unsigned long note_addresses[NR_CPUS];
static unsigned int note_count;
module_param_array_named(crash_notes, note_addresses, ulong, &note_count, 0444);
MODULE_PARM_DESC(crash_notes,
		 "physical address of each CPU's crash_notes, by CPU number, as /sys/devices/system/cpu/cpuN/crash_notes prints it; 0 for none; the other possible CPUs' are found from these");

static unsigned int max_variable_size;
module_param(max_variable_size, uint, 0444);
MODULE_PARM_DESC(max_variable_size,
		 "largest variable the firmware takes, in bytes, when smaller than it reports or when it reports none");

static bool require_driver = true;
module_param(require_driver, bool, 0444);
MODULE_PARM_DESC(require_driver,
		 "N: load even though the firmware's offline dump driver left no sign of running at this boot (installed during it, it runs at the next)");

static unsigned int stop_wait_ms = 1000;
module_param(stop_wait_ms, uint, 0644);
MODULE_PARM_DESC(stop_wait_ms,
		 "longest time a panic waits for the stopped CPUs to save their registers, in milliseconds (default 1000)");

/* The crash note of every possible CPU, NULL where none is known. */
static const struct elf_note *notes[NR_CPUS];

static struct x64_context_variable *context;
static unsigned int max_records;

static DEFINE_PER_CPU(struct pt_regs, oops_regs);
static DEFINE_PER_CPU(struct task_struct *, oops_task);

/*
 * Only one CPU runs the panic notifiers, so one set of each. FXSAVE wants
 * 16-byte alignment, which a record inside the variable lacks; registers
 * kept off the stack keep objtool's view of the frame whole.
 */
static struct fxregs_state fxsave_buffer;
static struct pt_regs panicking_regs;

/* Why a CPU's record holds no registers; the masks and the log line built at panic. */
enum missing_reason {
	MISSING_LATE,
	MISSING_OFFLINE,
	MISSING_UNSAVED,
	MISSING_NO_NOTE,
	MISSING_REASONS
};

static const char *const missing_text[MISSING_REASONS][2] = {
	[MISSING_LATE] = { "did not stop in time", "did not stop in time" },
	[MISSING_OFFLINE] = { "is offline", "are offline" },
	[MISSING_UNSAVED] = {
		"was stopped without saving its registers (crash_kexec_post_notifiers is off)",
		"were stopped without saving their registers (crash_kexec_post_notifiers is off)" },
	[MISSING_NO_NOTE] = { "has no known crash note", "have no known crash note" },
};

static struct cpumask missing[MISSING_REASONS];
static struct cpumask waiting;
static char missing_line[512];

/*
 * The kernel exports no accessor for crash_kexec_post_notifiers, so its
 * parameter file tells; what it said last is kept for the panic's log.
 */
static bool post_notifiers_seen;

static bool post_notifiers_set(void)
{
	struct file *file;
	char value = 'N';
	loff_t position = 0;

	file = filp_open("/sys/module/kernel/parameters/crash_kexec_post_notifiers",
			 O_RDONLY, 0);
	if (IS_ERR(file))
		return false;
	if (kernel_read(file, &value, 1, &position) != 1)
		value = 'N';
	filp_close(file, NULL);
	WRITE_ONCE(post_notifiers_seen, value == 'Y');
	return value == 'Y';
}

static bool every_present_cpu_has_note(void)
{
	unsigned int cpu;

	for_each_present_cpu(cpu)
		if (!notes[cpu])
			return false;
	return true;
}

/*
 * Only the crash path with crash_kexec_post_notifiers stops the other CPUs
 * so that they save their registers before the panic notifiers run.
 */
static bool hook_can_write(void)
{
	if (!efi_enabled(EFI_RUNTIME_SERVICES) || kexec_crash_loaded())
		return false;
	if (num_possible_cpus() == 1)
		return true;
	return post_notifiers_set() && every_present_cpu_has_note();
}

static int armed_get(char *buffer, const struct kernel_param *kp)
{
	return sysfs_emit(buffer, "%c\n", hook_can_write() ? 'Y' : 'N');
}

/* The kernel calls .set for armed=... at load without checking for one. */
static int armed_set(const char *value, const struct kernel_param *kp)
{
	pr_err("armed is read-only\n");
	return -EPERM;
}

static const struct kernel_param_ops armed_ops = {
	.set = armed_set,
	.get = armed_get,
};
module_param_cb(armed, &armed_ops, NULL, 0444);
MODULE_PARM_DESC(armed,
		 "Y when a panic now would leave OfflineCpuContext with every online CPU's registers: EFI runtime services on, no crash kernel loaded, crash_kexec_post_notifiers set (the crash path then stops the other CPUs and saves their registers) and a crash note known for each present CPU; CPUs offline at the panic get records without registers");

/*
 * oops_end raises these panics right after the oops on the same CPU; any
 * other panic of the same task (its task_struct reused after an oops that
 * did not panic, say) is not the oops's.
 */
static bool raised_by_oops(const char *message)
{
	return this_cpu_read(oops_task) == current && message &&
	       (!strcmp(message, "Fatal exception") ||
		!strcmp(message, "Fatal exception in interrupt"));
}

static void fill_panicking_cpu(struct x64_context_record *record,
			       const char *message)
{
	struct pt_regs *regs = &panicking_regs;
	unsigned long value;
	u16 segment;

	/* After an oops the oops's registers tell what failed, not ours. */
	if (raised_by_oops(message))
		*regs = *this_cpu_ptr(&oops_regs);
	else
		crash_setup_regs(regs, NULL);

	record->context_flags = X64_CONTEXT_AMD64 | X64_CONTEXT_CONTROL |
				X64_CONTEXT_INTEGER | X64_CONTEXT_SEGMENTS |
				X64_CONTEXT_FLOATING_POINT |
				X64_CONTEXT_DEBUG_REGISTERS;
	record->seg_cs = regs->cs;
	record->seg_ss = regs->ss;
	savesegment(ds, segment);
	record->seg_ds = segment;
	savesegment(es, segment);
	record->seg_es = segment;
	savesegment(fs, segment);
	record->seg_fs = segment;
	savesegment(gs, segment);
	record->seg_gs = segment;
	record->eflags = regs->flags;
	get_debugreg(value, 0);
	record->dr0 = value;
	get_debugreg(value, 1);
	record->dr1 = value;
	get_debugreg(value, 2);
	record->dr2 = value;
	get_debugreg(value, 3);
	record->dr3 = value;
	get_debugreg(value, 6);
	record->dr6 = value;
	get_debugreg(value, 7);
	record->dr7 = value;
	record->rax = regs->ax;
	record->rcx = regs->cx;
	record->rdx = regs->dx;
	record->rbx = regs->bx;
	record->rsp = regs->sp;
	record->rbp = regs->bp;
	record->rsi = regs->si;
	record->rdi = regs->di;
	record->r8 = regs->r8;
	record->r9 = regs->r9;
	record->r10 = regs->r10;
	record->r11 = regs->r11;
	record->r12 = regs->r12;
	record->r13 = regs->r13;
	record->r14 = regs->r14;
	record->r15 = regs->r15;
	record->rip = regs->ip;

	asm volatile("fxsaveq %0" : "=m"(fxsave_buffer));
	memcpy(record->fxsave_area, &fxsave_buffer, sizeof(fxsave_buffer));
	record->mx_csr = fxsave_buffer.mxcsr;
}

/* The registers in a crash note, once the CPU has saved them whole. */
static const struct user_regs_struct *saved_registers(const struct elf_note *note)
{
	const struct user_regs_struct *regs;

	if (READ_ONCE(note->n_type) != NT_PRSTATUS ||
	    note->n_namesz != sizeof(CRASH_CORE_NOTE_NAME) ||
	    note->n_descsz != sizeof(struct elf_prstatus) ||
	    memcmp(note + 1, CRASH_CORE_NOTE_NAME,
		   sizeof(CRASH_CORE_NOTE_NAME)))
		return NULL;
	regs = (const void *)(note + 1) + CRASH_CORE_NOTE_NAME_BYTES +
	       offsetof(struct elf_prstatus, pr_reg);
	/*
	 * The header is written before the registers are copied in: the last
	 * of them that is never zero (RSP, after CS and EFLAGS, whose bit 1
	 * is always set) tells that the copy has got that far.
	 */
	if (!READ_ONCE(regs->cs) || !(READ_ONCE(regs->flags) & X86_EFLAGS_FIXED) ||
	    !READ_ONCE(regs->sp))
		return NULL;
	return regs;
}

/*
 * Until every CPU in waiting has saved its registers, or stop_wait_ms has
 * passed. The kernel's own wait for them can end early where the delay
 * loop runs fast; here the clock rules, and a count of polls bounds the
 * wait should the clock stand still with interrupts off.
 */
static void wait_for_stopped_cpus(void)
{
	unsigned int wait_ms = READ_ONCE(stop_wait_ms);
	u64 deadline = ktime_get_mono_fast_ns() + (u64)wait_ms * NSEC_PER_MSEC;
	u64 polls = (u64)wait_ms * 1000;
	unsigned int cpu;

	for (;;) {
		for_each_cpu(cpu, &waiting)
			if (saved_registers(notes[cpu]))
				cpumask_clear_cpu(cpu, &waiting);
		if (cpumask_empty(&waiting) || !polls-- ||
		    ktime_get_mono_fast_ns() >= deadline)
			break;
		udelay(10);
	}
}

/* A CPU the crash path stopped: its PRSTATUS note, when it holds one. */
static bool fill_stopped_cpu(struct x64_context_record *record,
			     unsigned int cpu)
{
	const struct user_regs_struct *saved;
	struct user_regs_struct regs;

	saved = notes[cpu] ? saved_registers(notes[cpu]) : NULL;
	if (!saved)
		return false;
	memcpy(&regs, saved, sizeof(regs));

	record->context_flags = X64_CONTEXT_AMD64 | X64_CONTEXT_CONTROL |
				X64_CONTEXT_INTEGER | X64_CONTEXT_SEGMENTS;
	record->seg_cs = regs.cs;
	record->seg_ds = regs.ds;
	record->seg_es = regs.es;
	record->seg_fs = regs.fs;
	record->seg_gs = regs.gs;
	record->seg_ss = regs.ss;
	record->eflags = regs.flags;
	record->rax = regs.ax;
	record->rcx = regs.cx;
	record->rdx = regs.dx;
	record->rbx = regs.bx;
	record->rsp = regs.sp;
	record->rbp = regs.bp;
	record->rsi = regs.si;
	record->rdi = regs.di;
	record->r8 = regs.r8;
	record->r9 = regs.r9;
	record->r10 = regs.r10;
	record->r11 = regs.r11;
	record->r12 = regs.r12;
	record->r13 = regs.r13;
	record->r14 = regs.r14;
	record->r15 = regs.r15;
	record->rip = regs.ip;
	return true;
}

static enum missing_reason why_missing(unsigned int cpu)
{
	if (!notes[cpu])
		return MISSING_NO_NOTE;
	if (cpu_online(cpu))
		return MISSING_LATE;
	/* Without the crash path, smp_send_stop took every other CPU offline. */
	return READ_ONCE(post_notifiers_seen) ? MISSING_OFFLINE :
						MISSING_UNSAVED;
}

/* "1 of 2 CPUs without registers: CPU 0 did not stop in time; ..." */
static void log_missing(unsigned int written)
{
	unsigned int reason, count, total = 0;
	int length = 0;

	for (reason = 0; reason < MISSING_REASONS; reason++)
		total += cpumask_weight(&missing[reason]);
	if (!total)
		return;
	for (reason = 0; reason < MISSING_REASONS; reason++) {
		count = cpumask_weight(&missing[reason]);
		if (!count)
			continue;
		length += scnprintf(missing_line + length,
				    sizeof(missing_line) - length,
				    "%s%s %*pbl %s", length ? "; " : "",
				    count == 1 ? "CPU" : "CPUs",
				    cpumask_pr_args(&missing[reason]),
				    missing_text[reason][count != 1]);
	}
	pr_emerg("%u of %u CPUs without registers: %s\n", total, written,
		 missing_line);
}

/*
 * The records in CPU order; when not all fit, the panicking CPU's first
 * and then the others in order until the variable is full. Returns the
 * number of records; *with_registers counts those that hold registers.
 */
static unsigned int fill_records(const char *message,
				 unsigned int *with_registers)
{
	unsigned int panicking = smp_processor_id();
	unsigned int cpus = num_present_cpus();
	bool panicking_first = cpus > max_records;
	unsigned int count = 0, filled = 0;
	unsigned int reason, cpu;

	memset(context, 0, struct_size(context, records, max_records));
	for (reason = 0; reason < MISSING_REASONS; reason++)
		cpumask_clear(&missing[reason]);
	cpumask_clear(&waiting);
	for_each_online_cpu(cpu)
		if (cpu != panicking && notes[cpu])
			cpumask_set_cpu(cpu, &waiting);
	wait_for_stopped_cpus();

	if (panicking_first) {
		fill_panicking_cpu(&context->records[count++], message);
		filled++;
	}
	for_each_present_cpu(cpu) {
		if (count == max_records)
			break;
		if (cpu == panicking) {
			if (!panicking_first) {
				fill_panicking_cpu(&context->records[count++],
						   message);
				filled++;
			}
		} else if (fill_stopped_cpu(&context->records[count++], cpu)) {
			filled++;
		} else {
			cpumask_set_cpu(cpu, &missing[why_missing(cpu)]);
		}
	}
	context->count = count;
	if (panicking_first)
		pr_emerg("%u of %u CPUs left out of OfflineCpuContext, which holds %u records, CPU %u's first\n",
			 cpus - count, cpus, count, panicking);
	*with_registers = filled;
	return count;
}

/*
 * Through the runtime wrapper's nonblocking call, whose trylock keeps the
 * firmware from being entered twice; in NMI context without the NMI's
 * count, so that the EFI call's FPU guard lets it through (see the top).
 */
static efi_status_t write_cpu_context(unsigned long size)
{
	unsigned long nmi_levels = nmi_count() >> NMI_SHIFT;
	unsigned long offset = nmi_levels * (NMI_OFFSET + HARDIRQ_OFFSET);
	efi_status_t status;

	if (!efi.set_variable_nonblocking)
		return EFI_UNSUPPORTED;
	__preempt_count_sub(offset);
	status = efi.set_variable_nonblocking(cpu_context_name, &vendor_guid,
					      VARIABLE_ATTRIBUTES, size,
					      context);
	__preempt_count_add(offset);
	return status;
}

static int offline_dump_panic(struct notifier_block *nb, unsigned long event,
			      void *message)
{
	unsigned int count, with_registers;
	efi_status_t status;

	if (!efi_enabled(EFI_RUNTIME_SERVICES)) {
		pr_emerg("EFI runtime services are off: no OfflineCpuContext\n");
		return NOTIFY_DONE;
	}
	if (kexec_crash_loaded()) {
		pr_emerg("a crash kernel takes this panic: no OfflineCpuContext\n");
		return NOTIFY_DONE;
	}
	count = fill_records(message, &with_registers);
	status = write_cpu_context(struct_size(context, records, count));
	if (status == EFI_SUCCESS) {
		pr_emerg("wrote OfflineCpuContext: %u CPUs' records, %u with registers%s\n",
			 count, with_registers, in_nmi() ? ", in NMI context" : "");
		log_missing(count);
	} else if (status == EFI_NOT_READY) {
		pr_emerg("writing OfflineCpuContext failed: a firmware call was under way when the panic came\n");
	} else {
		pr_emerg("writing OfflineCpuContext failed: status %#lx\n",
			 status);
	}
	return NOTIFY_DONE;
}

static struct notifier_block panic_nb = {
	.notifier_call = offline_dump_panic,
	.priority = INT_MAX,
};

static int offline_dump_die(struct notifier_block *nb, unsigned long event,
			    void *data)
{
	struct die_args *args = data;

	if (event == DIE_OOPS && args->regs) {
		*this_cpu_ptr(&oops_regs) = *args->regs;
		this_cpu_write(oops_task, current);
	}
	return NOTIFY_DONE;
}

static struct notifier_block die_nb = {
	.notifier_call = offline_dump_die,
};

static bool note_in_ram(unsigned long address)
{
	return page_is_ram(PHYS_PFN(address)) &&
	       page_is_ram(PHYS_PFN(address + sizeof(note_buf_t) - 1));
}

static int check_crash_notes(void)
{
	unsigned int cpu;
	unsigned long address;

	if (note_count > nr_cpu_ids) {
		pr_err("crash_notes lists %u CPUs, this kernel has at most %u: not armed\n",
		       note_count, nr_cpu_ids);
		return -EINVAL;
	}
	for (cpu = 0; cpu < note_count; cpu++) {
		address = note_addresses[cpu];
		if (address && !note_in_ram(address)) {
			pr_err("crash_notes: CPU %u's %#lx is not in RAM: not armed\n",
			       cpu, address);
			return -EINVAL;
		}
		if (address)
			notes[cpu] = phys_to_virt(address);
	}
	return 0;
}

/*
 * crash_notes is one per-CPU allocation: each CPU's note lies at that
 * CPU's per-CPU offset from the others. Where the notes given follow that
 * layout, it gives every possible CPU's, those that come online after load
 * included. A layout the notes given do not follow (an allocation outside
 * the linear map) leaves those CPUs without registers, as the log says.
 */
static void find_other_notes(void)
{
	unsigned int cpu, known = nr_cpu_ids, found = 0;
	unsigned long base, address;

	for (cpu = 0; cpu < note_count; cpu++)
		if (notes[cpu] && cpu_possible(cpu)) {
			known = cpu;
			break;
		}
	if (known == nr_cpu_ids)
		return;
	base = (unsigned long)notes[known] - per_cpu_offset(known);
	for (cpu = 0; cpu < note_count; cpu++) {
		if (!notes[cpu] || !cpu_possible(cpu))
			continue;
		if (base + per_cpu_offset(cpu) != (unsigned long)notes[cpu]) {
			pr_warn("crash_notes do not lie at the CPUs' per-CPU offsets (CPU %u's): CPUs not listed, those that come online later among them, will have no registers\n",
				cpu);
			return;
		}
	}
	for_each_possible_cpu(cpu) {
		if (notes[cpu])
			continue;
		address = base + per_cpu_offset(cpu);
		if (!virt_addr_valid((void *)address) ||
		    !note_in_ram(__pa(address)))
			continue;
		notes[cpu] = (const struct elf_note *)address;
		found++;
	}
	if (found)
		pr_info("crash notes of %u CPU%s not listed found at their per-CPU offsets\n",
			found, found == 1 ? "" : "s");
}

/* The size of a variable the firmware stores: its name with the NUL, and its data. */
static unsigned long variable_size(const efi_char16_t *name,
				   unsigned long data_size)
{
	return (ucs2_strnlen(name, EFI_VAR_NAME_LEN / sizeof(efi_char16_t)) + 1) *
		       sizeof(efi_char16_t) +
	       data_size;
}

/*
 * efi-pstore writes its log (dump-type* variables) into the same store at
 * every oops and panic, an oops's before this hook runs: what they take
 * now is told at load. *bytes and *count are the names' and data's size
 * and the number of such variables.
 */
static int count_pstore_variables(unsigned long *bytes, unsigned int *count)
{
	static const efi_char16_t prefix[] = u"dump-type";
	efi_guid_t crash_guid = LINUX_EFI_CRASH_GUID;
	efi_char16_t *name;
	unsigned long name_size, data_size;
	efi_guid_t guid;
	efi_status_t status;
	unsigned int seen;
	u32 attributes;
	int err;

	*bytes = 0;
	*count = 0;
	name = kzalloc(EFI_VAR_NAME_LEN, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	err = efivar_lock();
	if (err) {
		kfree(name);
		return err;
	}
	/* Bounded: some firmware lists its variables round and round. */
	for (seen = 0; seen < 65536; seen++) {
		name_size = EFI_VAR_NAME_LEN;
		status = efivar_get_next_variable(&name_size, name, &guid);
		if (status != EFI_SUCCESS)
			break;
		if (efi_guidcmp(guid, crash_guid) ||
		    memcmp(name, prefix, sizeof(prefix) - sizeof(prefix[0])))
			continue;
		data_size = 0;
		status = efivar_get_variable(name, &guid, &attributes,
					     &data_size, NULL);
		if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS)
			continue;
		*bytes += variable_size(name, data_size);
		(*count)++;
	}
	efivar_unlock();
	kfree(name);
	return 0;
}

/* The kernel refuses writes that would leave the store less than this. */
#define STORE_RESERVE 5120

/*
 * How many records the firmware takes in one variable, beside its name,
 * and whether the largest write this hook can make fits in the store
 * with STORE_RESERVE to spare.
 */
static int count_records(void)
{
	efi_status_t status = EFI_UNSUPPORTED;
	u64 storage = 0, remaining = 0, largest = 0;
	unsigned long pstore_bytes, write;
	unsigned int pstore_count;
	u64 room;

	if (efi_rt_services_supported(EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO))
		status = efi.query_variable_info(VARIABLE_ATTRIBUTES, &storage,
						 &remaining, &largest);
	if (status != EFI_SUCCESS)
		largest = 0;
	if (max_variable_size && (!largest || max_variable_size < largest))
		largest = max_variable_size;
	if (!largest) {
		pr_err("the firmware reports no maximum variable size (status %#lx) and max_variable_size is not set: not armed\n",
		       status);
		return -ENODEV;
	}
	room = largest > sizeof(cpu_context_name) ?
		       largest - sizeof(cpu_context_name) :
		       0;
	if (room < struct_size(context, records, 1)) {
		pr_err("variables of %llu bytes cannot hold one CPU's record: not armed\n",
		       largest);
		return -ENOSPC;
	}
	max_records = min_t(u64, nr_cpu_ids,
			    (room - sizeof(*context)) /
				    sizeof(struct x64_context_record));
	if (status != EFI_SUCCESS) {
		pr_warn("the firmware does not tell how much room its variable store has left (status %#lx): not checked\n",
			status);
		return 0;
	}
	write = variable_size(cpu_context_name,
			      struct_size(context, records,
					  min(max_records,
					      num_possible_cpus())));
	if (!count_pstore_variables(&pstore_bytes, &pstore_count))
		pr_info("pstore's dump-type* variables take %lu bytes in %u variables\n",
			pstore_bytes, pstore_count);
	if (remaining < write + STORE_RESERVE) {
		pr_err("the variable store has %llu of %llu bytes left, OfflineCpuContext needs up to %lu and %u to spare: not armed (pstore's dump-type* variables, for one, can be removed)\n",
		       remaining, storage, write, STORE_RESERVE);
		return -ENOSPC;
	}
	pr_info("the variable store has %llu of %llu bytes left, OfflineCpuContext needs up to %lu\n",
		remaining, storage, write);
	return 0;
}

/* The record's fields: the size of the driver's volatile copy of them. */
#define DRIVER_RUN_SIZE 28

/*
 * The driver sets OfflineDumpConfigTable, volatile, at every boot it runs:
 * without it a panic's context would wait in NVRAM for a driver that is
 * not there (not installed, not in DriverOrder, refused by Secure Boot).
 * A variable is read rather than the configuration table the driver also
 * fills, since the kernel keeps only the tables it knows.
 */
static int check_driver_ran(void)
{
	u8 record[DRIVER_RUN_SIZE];
	unsigned long size = sizeof(record);
	efi_status_t status;
	u32 attributes = 0;
	char why[64];
	int err;

	err = efivar_lock();
	if (err)
		return err;
	status = efivar_get_variable(driver_run_name, &record_guid, &attributes,
				     &size, record);
	efivar_unlock();
	if (status == EFI_SUCCESS &&
	    !(attributes & EFI_VARIABLE_NON_VOLATILE) &&
	    size == DRIVER_RUN_SIZE)
		return 0;
	if (status == EFI_NOT_FOUND)
		strscpy(why, "no OfflineDumpConfigTable variable", sizeof(why));
	else if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)
		strscpy(why, "an OfflineDumpConfigTable not the driver's",
			sizeof(why));
	else
		scnprintf(why, sizeof(why),
			  "reading OfflineDumpConfigTable: status %#lx", status);
	if (!require_driver) {
		pr_warn("the firmware's offline dump driver did not run at this boot (%s): loading as require_driver=N says\n",
			why);
		return 0;
	}
	pr_err("the firmware's offline dump driver did not run at this boot (%s): not armed; install it with offline-dump-install-driver (signed, under Secure Boot) and reboot; rawdump status says why it did not run\n",
	       why);
	return -ENODEV;
}

static int write_at_load(const char *what, efi_char16_t *name,
			 unsigned long size, void *data)
{
	efi_status_t status;

	status = efivar_set_variable(name, &vendor_guid, VARIABLE_ATTRIBUTES,
				     size, data);
	if (status != EFI_SUCCESS) {
		pr_err("writing %s failed: status %#lx: not armed\n", what,
		       status);
		return -EIO;
	}
	return 0;
}

static int __init offline_dump_init(void)
{
	u64 os_data = paddr_vmcoreinfo_note();
	u8 use_capability = 0x01;
	int err;

	if (!efi_enabled(EFI_RUNTIME_SERVICES) ||
	    !efi_rt_services_supported(EFI_RT_SUPPORTED_SET_VARIABLE)) {
		pr_err("EFI runtime services are off: not armed\n");
		return -ENODEV;
	}
	if (kexec_crash_loaded()) {
		pr_err("a crash kernel is loaded and takes panics: not armed\n");
		return -EBUSY;
	}
	err = check_driver_ran();
	if (err)
		return err;
	err = check_crash_notes();
	if (err)
		return err;
	find_other_notes();
	err = count_records();
	if (err)
		return err;
	context = kzalloc(struct_size(context, records, max_records),
			  GFP_KERNEL);
	if (!context)
		return -ENOMEM;
	err = write_at_load("OfflineMemoryDumpOsData", os_data_name,
			    sizeof(os_data), &os_data);
	if (!err)
		err = write_at_load("OfflineMemoryDumpUseCapability",
				    use_capability_name,
				    sizeof(use_capability), &use_capability);
	if (err) {
		kfree(context);
		return err;
	}
	register_die_notifier(&die_nb);
	atomic_notifier_chain_register(&panic_notifier_list, &panic_nb);
	pr_info("loaded: OfflineCpuContext takes %u of %u CPUs' records, VMCOREINFO at %#llx\n",
		min(max_records, num_present_cpus()), num_present_cpus(),
		os_data);
	if (!hook_can_write())
		pr_warn("not armed: %s\n",
			num_possible_cpus() > 1 && !post_notifiers_seen ?
				"crash_kexec_post_notifiers is off, so a panic would not save the other CPUs' registers" :
				"a present CPU has no known crash note");
	else
		pr_info("armed\n");
	return 0;
}

static void __exit offline_dump_exit(void)
{
	atomic_notifier_chain_unregister(&panic_notifier_list, &panic_nb);
	unregister_die_notifier(&die_nb);
	kfree(context);
}

module_init(offline_dump_init);
module_exit(offline_dump_exit);

MODULE_DESCRIPTION("Leaves the CPUs' registers in OfflineCpuContext at a panic");
MODULE_LICENSE("GPL");
#include "efivar_namespace.h"
