"""The real-firmware rig: OVMF under QEMU, its disks and what it says.

errors     RigError, run (a command) and expect (a condition)
disk       the disk images: make, read, write, copy and resize partition 2
machine    one QEMU machine, a boot at a time or kept through its resets
efi_log    the harness's, probe's and driver's lines of a boot, as records
faults     disks that misbehave below the firmware
slots      how many machines run at once
registry   @scenario, and the run of one by name
cycle      the crash cycle of the harness, the probe and the driver
linux/     Linux as the guest: kernel, initramfs, console, the dump's readers"""
