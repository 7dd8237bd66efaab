/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The efivars functions live in the EFIVAR symbol namespace, which 6.13
 * began to name by a string.
 */
#include <linux/module.h>
#include <linux/version.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 13, 0)
MODULE_IMPORT_NS("EFIVAR");
#else
MODULE_IMPORT_NS(EFIVAR);
#endif
