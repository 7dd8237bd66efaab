// SPDX-License-Identifier: GPL-2.0
/*
 * panic_fixture: puts the kernel where the panic hook's tests need it.
 * hold_efivars_lock=1 takes the efivars lock and keeps it, as a writer the
 * panic stopped would; oops=1 dereferences NULL at load, so that a kernel
 * with panic_on_oops panics from an oops.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/efi.h>
#include <linux/module.h>

static bool hold_efivars_lock;
module_param(hold_efivars_lock, bool, 0444);

static bool oops;
module_param(oops, bool, 0444);

static int *nowhere;
static bool holding;

static int __init panic_fixture_init(void)
{
	if (hold_efivars_lock) {
		if (efivar_lock())
			return -EBUSY;
		holding = true;
		pr_info("holding the efivars lock\n");
	}
	if (oops) {
		pr_info("dereferencing NULL in %px\n", panic_fixture_init);
		WRITE_ONCE(*nowhere, 1);
	}
	return 0;
}

static void __exit panic_fixture_exit(void)
{
	if (holding)
		efivar_unlock();
}

module_init(panic_fixture_init);
module_exit(panic_fixture_exit);

MODULE_DESCRIPTION("Holds the efivars lock or oopses, for the panic hook's tests");
MODULE_LICENSE("GPL");
MODULE_IMPORT_NS(EFIVAR);
