"""Linux as the emulated machine's operating system, on the rig.

guest          the machine without the harness, the release package's files and
               where DKMS puts the panic hook
esp_boot       Linux started from the ESP by OVMF's shell, with a save disk
console        the "@@" lines of the guest's init: steps and marks
kernel         Debian's kernel and its modules, fetched once into a cache
headers        modules built against that kernel's headers
initramfs      the guest's initramfs
debug_vmlinux  Debian's debug vmlinux, for crash
vmcore         crash, drgn and makedumpfile on a dump
cpu_records    the dump's context records, an Oops's registers, kallsyms
ram_changes    what the dump boot changed against RAM at the panic
trailer        the driver's trailer, read from its layout"""
