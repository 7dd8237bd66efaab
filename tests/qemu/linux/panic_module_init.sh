#!/bin/busybox sh
# init of the Linux guest that tests the panic hook: installs the driver,
# loads offline_dump_panic.ko as the boot service would, then does what the
# scenario on the kernel command line (offline_dump_scenario=NAME) asks,
# which is a panic in all but one. The driver, installed only now, first
# runs at the boot that dumps: the module is loaded with require_driver=N,
# but for service, which reboots once before it arms. Lines starting with
# "@@" are for the host.
. /lib/init_common.sh

# A variable's bytes after efivarfs's four attribute bytes, as hex.
variable() {
  od -An -v -tx1 "/sys/firmware/efi/efivars/$1-77fa9abd-0359-4d32-bd60-28f4e78f784b" 2>/dev/null |
    tr -d ' \n' | cut -c9-
}

scenario=$(sed -n 's/.*offline_dump_scenario=\([a-z0-9_]*\).*/\1/p' /proc/cmdline)
echo "@@ scenario $scenario"
load_modules
for try in $(seq 100); do
  [ -b /dev/vda ] && break
  sleep 0.1
done

if [ "$scenario" != noruntime ]; then
  step efivarfs mount -t efivarfs efivarfs /sys/firmware/efi/efivars
  if ! efibootmgr --driver | grep -q offline_dump; then
    step install efibootmgr --driver --create --disk /dev/vda --part 1 \
      --loader '\EFI\offline_dump\offline_dump.efi' --label offline_dump
    installed_now=yes
  fi
fi

# The modules' informational lines too, on the console the host reads.
dmesg -n 7
if [ "$scenario" = sysrq ]; then
  # Two of efi-pstore's log variables, 1000 and 2000 bytes, for the module to
  # count at load. efivarfs takes a variable in one write: attributes, data.
  for part in 1 2; do
    printf '\007\000\000\000' >/tmp/variable
    head -c "${part}000" /dev/zero >>/tmp/variable
    step "pstore$part" dd bs=4096 count=1 if=/tmp/variable \
      of="/sys/firmware/efi/efivars/dump-type0-$part-1-1700000000-C-cfc8fc79-be2e-4ddc-97f0-9f98bfe298a0"
  done
fi
if [ "$scenario" = full_store ]; then
  # Fills the variable store to within a few KiB: variables as large as the
  # store takes, then halves, each try under a name of its own.
  size=30000
  try=0
  fillers=0
  while [ $size -ge 1000 ]; do
    printf '\007\000\000\000' >/tmp/variable
    head -c $size /dev/zero >>/tmp/variable
    try=$((try + 1))
    if dd bs=65536 count=1 if=/tmp/variable 2>/dev/null \
      of="/sys/firmware/efi/efivars/Filler$try-5e2a7c31-8d4b-4f6e-9a1c-3b5d7e9f1a2c"; then
      fillers=$((fillers + 1))
    else
      size=$((size / 2))
    fi
  done
  echo "@@ fillers $fillers"
fi
# offline: CPU 1 is offline at the panic.
[ "$scenario" = offline ] && step offline sh -c 'echo 0 >/sys/devices/system/cpu/cpu1/online'
if [ "$scenario" = service ]; then
  # The packaged boot service, which finds the module as DKMS installs it:
  # it refuses to arm until the driver has run, so once more after a reboot.
  if [ -n "${installed_now:-}" ]; then
    echo "@@ install boot"
    step refused_service /usr/lib/offline-dump/offline-dump-boot start
    echo "@@ reboot"
    reboot -f
  fi
  echo "@@ arming boot"
  step service /usr/lib/offline-dump/offline-dump-boot start
else
  # What the boot service does: every CPU's crash_notes (sysfs prints them
  # without 0x), in CPU order, and the crash path that fills them before the
  # panic notifiers run. four_cpus lists CPUs 0 and 1 only, as if 2 and 3
  # had come online after the load: the module finds theirs.
  notes=
  cpu=0
  while [ -e "/sys/devices/system/cpu/cpu$cpu" ]; do
    [ "$scenario" = four_cpus ] && [ $cpu -ge 2 ] && break
    notes="$notes${notes:+,}0x$(cat "/sys/devices/system/cpu/cpu$cpu/crash_notes")"
    cpu=$((cpu + 1))
  done
  echo Y >/sys/module/kernel/parameters/crash_kexec_post_notifiers
  options="crash_notes=$notes"
  [ "$scenario" = too_many ] && options="$options max_variable_size=1400"
  # Refused first: the driver has not run at this boot.
  [ "$scenario" = sysrq ] && step refused insmod /lib/offline_dump_panic.ko $options
  step load insmod /lib/offline_dump_panic.ko $options require_driver=N
fi
if [ "$scenario" = sysrq ]; then
  # armed follows crash_kexec_post_notifiers: without it no other CPU is saved.
  echo N >/sys/module/kernel/parameters/crash_kexec_post_notifiers
  step armed_without_post_notifiers cat /sys/module/offline_dump_panic/parameters/armed
  echo Y >/sys/module/kernel/parameters/crash_kexec_post_notifiers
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

# sysrq, oops and locked panic on CPU 0, whose delay loop the kernel
# calibrates from the TSC; CPU 1's calibration fails under TCG, where the
# kernel's own wait for the stopped CPUs ends early: cpu1 panics there, and
# the module's wait has to hold. too_many panics on CPU 1 too, so that its
# record coming first shows the order. nmi waits for the host's NMI, which
# QEMU sends to every CPU.
case "$scenario" in
noruntime)
  step read_only insmod /lib/offline_dump_panic.ko armed=Y
  echo "@@ power off"
  poweroff -f
  ;;
full_store)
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
too_many | cpu1)
  taskset -c 1 sh -c 'echo c >/proc/sysrq-trigger'
  ;;
nmi)
  echo 1 >/proc/sys/kernel/unknown_nmi_panic
  echo "@@ waiting for the NMI"
  sleep 120
  ;;
hotplug)
  # CPU 1 comes from the host after the load; nothing here onlines it but us.
  echo "@@ waiting for CPU 1"
  for try in $(seq 600); do
    [ -e /sys/devices/system/cpu/cpu1/online ] && break
    sleep 0.1
  done
  step online sh -c 'echo 1 >/sys/devices/system/cpu/cpu1/online'
  step armed_after_hotplug cat /sys/module/offline_dump_panic/parameters/armed
  taskset -c 0 sh -c 'echo c >/proc/sysrq-trigger'
  ;;
four_cpus)
  taskset -c 3 sh -c 'echo c >/proc/sysrq-trigger'
  ;;
offline)
  taskset -c 2 sh -c 'echo c >/proc/sysrq-trigger'
  ;;
*)
  taskset -c 0 sh -c 'echo c >/proc/sysrq-trigger'
  ;;
esac
echo "@@ no panic"
poweroff -f
