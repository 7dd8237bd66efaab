#!/bin/busybox sh
# init of the crashing Linux guest. The first boot installs the driver, arms
# the panic hook, leaves what the host needs to judge the dump on the save
# disk and crashes the kernel; the boot after the dump collects it as the
# boot service would. Every step is bracketed by "@@" lines on the serial
# console, which the host reads. crash_with= on the kernel command line (init
# gets it in its environment) picks the crash: sysrq or oops.
. /lib/init_common.sh
mkdir -p /var/crash

# Each CPU's crash_notes by CPU number, which the hook takes as its
# parameter; sysfs prints them in hex without the 0x.
crash_notes() {
  notes=
  cpu=0
  while [ -e "/sys/devices/system/cpu/cpu$cpu/crash_notes" ]; do
    notes="${notes:+$notes,}0x$(cat "/sys/devices/system/cpu/cpu$cpu/crash_notes")"
    cpu=$((cpu + 1))
  done
  echo "$notes"
}

load_modules
step efivarfs mount -t efivarfs efivarfs /sys/firmware/efi/efivars
find_disks
echo "@@ disks dump=$dump_disk save=$save_disk"

if efibootmgr --driver | grep -q offline_dump; then
  echo "@@ boot after the dump"
  step mount mount -t vfat "$save_disk" /var/crash
  step collect rawdump collect "$dump_disk"
  step listing ls -lR /var/crash
  step collect_again rawdump collect "$dump_disk"
  step listing_again ls -lR /var/crash
  step umount umount /var/crash
  echo "@@ power off"
  poweroff -f
else
  echo "@@ first boot"
  step install efibootmgr --driver --create --disk "$dump_disk" --part 1 \
    --loader '\EFI\offline_dump\offline_dump.efi' --label offline_dump
  step check rawdump check
  # The kernel saves the other CPUs' registers only on its crash path.
  step post_notifiers sh -c 'echo Y >/sys/module/kernel/parameters/crash_kexec_post_notifiers'
  # The driver, installed only now, first runs at the boot that dumps.
  step hook insmod /lib/offline-dump/offline_dump_panic.ko "crash_notes=$(crash_notes)" require_driver=N
  step vmcoreinfo cat /sys/kernel/vmcoreinfo
  step mount mount -t vfat "$save_disk" /mnt
  mkdir -p /mnt/boot1
  # What the host judges the dump by: the symbols of the kernel and where its
  # modules lie, the release, and the log with the EFI memory map (efi=debug).
  cat /proc/kallsyms >/mnt/boot1/kallsyms
  cat /proc/modules >/mnt/boot1/modules
  cat /proc/version >/mnt/boot1/version
  cat /proc/cmdline >/mnt/boot1/cmdline
  dmesg >/mnt/boot1/dmesg
  step umount umount /mnt
  echo "@@ version $(cat /proc/version)"
  echo "@@ crash with $crash_with"
  # On CPU 0: the panicking CPU waits for the others to save their registers
  # by its delay loop, which the kernel calibrates from the TSC on CPU 0
  # alone; CPU 1's calibration fails under TCG.
  case "$crash_with" in
  oops)
    echo 1 >/proc/sys/kernel/panic_on_oops
    taskset -c 0 insmod /lib/offline-dump/panic_fixture.ko oops=1
    ;;
  *)
    taskset -c 0 sh -c 'echo c >/proc/sysrq-trigger'
    ;;
  esac
  # Not reached: the panic resets the machine (panic=-1).
  echo "@@ still running after the crash"
  poweroff -f
fi
