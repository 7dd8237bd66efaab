#!/bin/busybox sh
# init of the Linux guest under Secure Boot, booted as one signed image
# (the kernel, this initramfs and its command line on systemd's stub). Each
# boot looks at what is there: no Driver#### for the driver yet, the
# package's offline-dump-install-driver installs it (signed when
# /etc/default/offline-dump names a key) and it reboots; a dump on the partition, it is the boot after the dump;
# else it says what status sees and arms, which rawdump refuses when the
# driver did not run. Lines starting with "@@" are for the host.
. /lib/init_common.sh

load_modules
step efivarfs mount -t efivarfs efivarfs /sys/firmware/efi/efivars
for try in $(seq 100); do
  [ -b /dev/vda1 ] && break
  sleep 0.1
done
mkdir -p /boot/efi
step esp mount -t vfat /dev/vda1 /boot/efi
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
  step arm rawdump arm --os-data 0x5ecb007
  if rawdump status | grep -q '^OfflineCpuContext *waiting'; then
    step armed rawdump status
    echo "@@ reboot"
    reboot -f
  fi
  echo "@@ power off"
  poweroff -f
fi
