#!/bin/busybox sh
# init of the Linux guest under Secure Boot, booted as one signed image
# (the kernel, this initramfs and its command line on systemd's stub). Each
# boot looks at what is there: no Driver#### for the driver yet, the
# package's offline-dump-install-driver installs it (signed when
# /etc/default/offline-dump names a key) and it reboots; a dump on the partition, it is the boot after the dump;
# else it says what status sees and arms through the boot service, which
# refuses when the driver did not run (unsigned). Signed, the service first
# meets the panic hook signed by a key the kernel does not trust (as DKMS's
# before its enrolment) and falls back to mode variables; then the hook
# signed with the db key, and the guest panics. Lines starting with "@@"
# are for the host.
. /lib/init_common.sh

load_modules
step efivarfs mount -t efivarfs efivarfs /sys/firmware/efi/efivars
for try in $(seq 100); do
  [ -b /dev/vda1 ] && break
  sleep 0.1
done
mkdir -p /boot/efi
step esp mount -t vfat /dev/vda1 /boot/efi
mount -t securityfs securityfs /sys/kernel/security
scenario=$(sed -n 's/.*offline_dump_scenario=\([a-z]*\).*/\1/p' /proc/cmdline)
dmesg | grep -i 'locked down' | sed 's/^/@@ kernel: /'
# Where else the running system might read the driver's record: the
# tables the kernel lists, and physical memory, which lockdown closes.
echo "@@ systab $(tr '\n' ' ' </sys/firmware/efi/systab 2>&1)"
step dev_mem dd if=/dev/mem of=/dev/null bs=4096 count=1

if ! efibootmgr --driver | grep -q offline_dump; then
  echo "@@ install boot"
  step install offline-dump-install-driver
  step installed_status rawdump status
  echo "@@ reboot"
  reboot -f
elif rawdump verify /dev/vda >/dev/null 2>&1; then
  echo "@@ boot after the dump"
  step status rawdump status
  step verify rawdump verify /dev/vda
  echo "@@ power off"
  poweroff -f
else
  echo "@@ arming boot"
  # Again: the same entry, the file replaced in place.
  step reinstall offline-dump-install-driver
  step entries efibootmgr --driver
  step status rawdump status
  step status_json rawdump status --json
  step lockdown cat /sys/kernel/security/lockdown
  # The link udev makes on an installed system, by which status --all finds
  # the partition the entry names.
  esp_guid=$(efibootmgr --driver --verbose | sed -n 's/.*HD(1,GPT,\([0-9a-fA-F-]*\),.*/\1/p' | head -n 1 | tr 'A-F' 'a-f')
  mkdir -p /dev/disk/by-partuuid
  ln -sf ../../vda1 "/dev/disk/by-partuuid/$esp_guid"
  if [ "$scenario" = unsigned ]; then
    step require_driver rawdump status --require-driver
    step service /usr/lib/offline-dump/offline-dump-boot start
    step arm rawdump arm --os-data 0x5ecb007
    echo "@@ power off"
    poweroff -f
  fi
  # The kernel's notices (lockdown's refusal, the hook's lines) on the console.
  dmesg -n 7
  hook=/lib/modules/$(uname -r)/updates/dkms/offline_dump_panic.ko
  mkdir -p "${hook%/*}"
  cp /lib/offline-dump/offline_dump_panic.untrusted.ko "$hook"
  step fallback /usr/lib/offline-dump/offline-dump-boot start
  step fallback_status /usr/lib/offline-dump/offline-dump-boot status
  step fallback_stop /usr/lib/offline-dump/offline-dump-boot stop
  cp /lib/offline-dump/offline_dump_panic.db.ko "$hook"
  step service /usr/lib/offline-dump/offline-dump-boot start
  step hook_armed cat /sys/module/offline_dump_panic/parameters/armed
  step armed_status /usr/lib/offline-dump/offline-dump-boot status
  echo "@@ panic"
  echo c >/proc/sysrq-trigger
  echo "@@ no panic"
  poweroff -f
fi
