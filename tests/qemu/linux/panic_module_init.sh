#!/bin/busybox sh
# init of the Linux guest that tests the panic hook: installs the driver,
# loads offline_dump_panic.ko as the boot service would, then does what the
# scenario on the kernel command line (offline_dump_scenario=NAME) asks,
# which is a panic in all but one. Lines starting with "@@" are for the host.
. /lib/init_common.sh

# A variable's bytes after efivarfs's four attribute bytes, as hex.
variable() {
  od -An -v -tx1 "/sys/firmware/efi/efivars/$1-77fa9abd-0359-4d32-bd60-28f4e78f784b" 2>/dev/null |
    tr -d ' \n' | cut -c9-
}

scenario=$(sed -n 's/.*offline_dump_scenario=\([a-z_]*\).*/\1/p' /proc/cmdline)
echo "@@ scenario $scenario"
load_modules
for try in $(seq 100); do
  [ -b /dev/vda ] && break
  sleep 0.1
done

if [ "$scenario" != noruntime ]; then
  step efivarfs mount -t efivarfs efivarfs /sys/firmware/efi/efivars
  step install efibootmgr --driver --create --disk /dev/vda --part 1 \
    --loader '\EFI\offline_dump\offline_dump.efi' --label offline_dump
fi

# The modules' informational lines too, on the console the host reads.
dmesg -n 7
if [ "$scenario" = service ]; then
  # The packaged boot service, which finds the module as DKMS installs it.
  step service /usr/lib/offline-dump/offline-dump-boot start
else
  # What the boot service does: every CPU's crash_notes (sysfs prints them
  # without 0x), in CPU order, and the crash path that fills them before the
  # panic notifiers run.
  notes=
  cpu=0
  while [ -e "/sys/devices/system/cpu/cpu$cpu" ]; do
    notes="$notes${notes:+,}0x$(cat "/sys/devices/system/cpu/cpu$cpu/crash_notes")"
    cpu=$((cpu + 1))
  done
  echo Y >/sys/module/kernel/parameters/crash_kexec_post_notifiers
  options="crash_notes=$notes"
  [ "$scenario" = too_many ] && options="$options max_variable_size=1400"
  step load insmod /lib/offline_dump_panic.ko $options
fi
step armed cat /sys/module/offline_dump_panic/parameters/armed
echo "@@ vmcoreinfo $(cat /sys/kernel/vmcoreinfo)"
# efivarfs lists the variables it found at mount, not those the kernel wrote since.
if [ "$scenario" != noruntime ]; then
  umount /sys/firmware/efi/efivars
  mount -t efivarfs efivarfs /sys/firmware/efi/efivars
fi
echo "@@ os_data $(variable OfflineMemoryDumpOsData)"
echo "@@ use_capability $(variable OfflineMemoryDumpUseCapability)"
grep -E ' (_stext|_etext)$|\[offline_dump_panic\]$' /proc/kallsyms | sed 's/^/@@ symbol /'

# The panic comes from CPU 0, whose delay loop the kernel calibrates from the
# TSC: the panicking CPU gives the others a second by its own delay loop to
# save their registers, and CPU 1's calibration fails under TCG. too_many
# panics on CPU 1, so that its record coming first shows the order.
case "$scenario" in
noruntime)
  step read_only insmod /lib/offline_dump_panic.ko armed=Y
  echo "@@ power off"
  poweroff -f
  ;;
oops)
  echo 1 >/proc/sys/kernel/panic_on_oops
  taskset -c 0 insmod /lib/panic_fixture.ko oops=1
  ;;
locked)
  step hold insmod /lib/panic_fixture.ko hold_efivars_lock=1
  taskset -c 0 sh -c 'echo c >/proc/sysrq-trigger'
  ;;
too_many)
  taskset -c 1 sh -c 'echo c >/proc/sysrq-trigger'
  ;;
*)
  taskset -c 0 sh -c 'echo c >/proc/sysrq-trigger'
  ;;
esac
echo "@@ no panic"
poweroff -f
