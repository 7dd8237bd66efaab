// SPDX-License-Identifier: GPL-2.0
/*
 * offline_dump_panic: at a panic, leaves every CPU's registers in the UEFI
 * variable "OfflineCpuContext", which makes the firmware's offline dump
 * driver write memory and registers to the dump partition at the next boot.
 *
 * Everything the panic path needs is prepared at load: the variable's
 * buffer, the number of records the firmware takes, and where the other
 * CPUs' crash_notes lie (the kernel fills them on its crash path when
 * crash_kexec_post_notifiers is set). At panic nothing is allocated,
 * nothing sleeps and no lock is waited for.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/crash_core.h>
#include <linux/efi.h>
#include <linux/elfcore.h>
#include <linux/kdebug.h>
#include <linux/kexec.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/panic_notifier.h>
#include <linux/percpu.h>
#include <linux/sched.h>
#include <linux/slab.h>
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
static efi_char16_t cpu_context_name[] = u"OfflineCpuContext";
static efi_char16_t os_data_name[] = u"OfflineMemoryDumpOsData";
static efi_char16_t use_capability_name[] = u"OfflineMemoryDumpUseCapability";

/* Named apart from the kernel's own crash_notes, which it does not export. */
static unsigned long note_addresses[NR_CPUS];
static unsigned int note_count;
module_param_array_named(crash_notes, note_addresses, ulong, &note_count, 0444);
MODULE_PARM_DESC(crash_notes,
		 "physical address of each CPU's crash_notes, by CPU number, as /sys/devices/system/cpu/cpuN/crash_notes prints it; 0 for none");

static unsigned int max_variable_size;
module_param(max_variable_size, uint, 0444);
MODULE_PARM_DESC(max_variable_size,
		 "largest variable the firmware takes, in bytes, when smaller than it reports or when it reports none");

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

static bool hook_can_write(void)
{
	return efi_enabled(EFI_RUNTIME_SERVICES) && !kexec_crash_loaded();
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
MODULE_PARM_DESC(armed, "Y when a panic now would leave OfflineCpuContext");

static void fill_panicking_cpu(struct x64_context_record *record)
{
	struct pt_regs *regs = &panicking_regs;
	unsigned long value;
	u16 segment;

	/* After an oops the oops's registers tell what failed, not ours. */
	if (this_cpu_read(oops_task) == current)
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

/* A CPU the crash path stopped: its PRSTATUS note, when it holds one. */
static void fill_stopped_cpu(struct x64_context_record *record,
			     unsigned int cpu)
{
	const struct elf_note *note;
	struct user_regs_struct regs;
	const void *prstatus;

	if (cpu >= note_count || !note_addresses[cpu])
		return;
	note = phys_to_virt(note_addresses[cpu]);
	if (note->n_type != NT_PRSTATUS ||
	    note->n_namesz != sizeof(CRASH_CORE_NOTE_NAME) ||
	    note->n_descsz != sizeof(struct elf_prstatus) ||
	    memcmp(note + 1, CRASH_CORE_NOTE_NAME,
		   sizeof(CRASH_CORE_NOTE_NAME)))
		return;
	prstatus = (const void *)(note + 1) + CRASH_CORE_NOTE_NAME_BYTES;
	memcpy(&regs, prstatus + offsetof(struct elf_prstatus, pr_reg),
	       sizeof(regs));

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
}

/*
 * The records in CPU order; when not all fit, the panicking CPU's first
 * and then the others in order until the variable is full.
 */
static unsigned int fill_records(void)
{
	unsigned int panicking = smp_processor_id();
	unsigned int cpus = num_present_cpus();
	bool panicking_first = cpus > max_records;
	unsigned int count = 0;
	unsigned int cpu;

	memset(context, 0, struct_size(context, records, max_records));
	if (panicking_first)
		fill_panicking_cpu(&context->records[count++]);
	for_each_present_cpu(cpu) {
		if (count == max_records)
			break;
		if (cpu != panicking)
			fill_stopped_cpu(&context->records[count++], cpu);
		else if (!panicking_first)
			fill_panicking_cpu(&context->records[count++]);
	}
	context->count = count;
	if (panicking_first)
		pr_emerg("%u of %u CPUs left out of OfflineCpuContext, which holds %u records, CPU %u's first\n",
			 cpus - count, cpus, count, panicking);
	return count;
}

static efi_status_t write_cpu_context(unsigned long size)
{
	efi_status_t status;
	int err;

	err = efivar_trylock();
	if (!err) {
		status = efivar_set_variable_locked(cpu_context_name,
						    &vendor_guid,
						    VARIABLE_ATTRIBUTES, size,
						    context, true);
		efivar_unlock();
		return status;
	}
	/*
	 * Whoever holds the efivars lock was stopped with the other CPUs or
	 * is this one. The runtime wrapper still refuses while a firmware
	 * call is under way; the storage check is the one the locked path
	 * makes, which keeps some firmware from filling its store for good.
	 */
	pr_emerg("efivars %s: writing through the runtime wrapper\n",
		 err == -EBUSY ? "lock is taken" : "is not registered");
	if (!efi.set_variable_nonblocking)
		return EFI_UNSUPPORTED;
	status = efi_query_variable_store(VARIABLE_ATTRIBUTES,
					  size + sizeof(cpu_context_name),
					  true);
	if (status != EFI_SUCCESS && status != EFI_UNSUPPORTED)
		return status;
	return efi.set_variable_nonblocking(cpu_context_name, &vendor_guid,
					    VARIABLE_ATTRIBUTES, size, context);
}

static int offline_dump_panic(struct notifier_block *nb, unsigned long event,
			      void *message)
{
	unsigned int count;
	efi_status_t status;

	if (!efi_enabled(EFI_RUNTIME_SERVICES)) {
		pr_emerg("EFI runtime services are off: no OfflineCpuContext\n");
		return NOTIFY_DONE;
	}
	if (kexec_crash_loaded()) {
		pr_emerg("a crash kernel takes this panic: no OfflineCpuContext\n");
		return NOTIFY_DONE;
	}
	count = fill_records();
	status = write_cpu_context(struct_size(context, records, count));
	if (status == EFI_SUCCESS)
		pr_emerg("wrote OfflineCpuContext: %u CPUs' records\n", count);
	else
		pr_emerg("writing OfflineCpuContext failed: status %#lx\n",
			 status);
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
		if (address && (!page_is_ram(PHYS_PFN(address)) ||
				!page_is_ram(PHYS_PFN(address +
						      sizeof(note_buf_t) - 1)))) {
			pr_err("crash_notes: CPU %u's %#lx is not in RAM: not armed\n",
			       cpu, address);
			return -EINVAL;
		}
	}
	return 0;
}

/* How many records the firmware takes in one variable, beside its name. */
static int count_records(void)
{
	efi_status_t status = EFI_UNSUPPORTED;
	u64 storage, remaining, largest = 0;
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
	return 0;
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
	err = check_crash_notes();
	if (err)
		return err;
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
	pr_info("armed: OfflineCpuContext takes %u of %u CPUs' records, VMCOREINFO at %#llx\n",
		min(max_records, num_present_cpus()), num_present_cpus(),
		os_data);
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
