#!/bin/busybox sh
# init of the Linux guest: the operating system's side of an offline dump.
# The first boot installs the driver, checks the dump partition and arms a
# test dump; the boot after the dump saves it. Every step is bracketed by
# "@@" lines on the serial console, which the host reads.
. /lib/init_common.sh

load_modules
step without_efivarfs rawdump status
step efivarfs mount -t efivarfs efivarfs /sys/firmware/efi/efivars
find_disks
echo "@@ disks dump=$dump_disk save=$save_disk"

if efibootmgr --driver | grep -q offline_dump; then
  echo "@@ boot after the dump"
  step status rawdump status
  step verify rawdump verify "$dump_disk"
  step info rawdump info "$dump_disk"
  step mount mount -t vfat "$save_disk" /mnt
  step save rawdump save "$dump_disk" /mnt/dump.img
  step umount umount /mnt
  echo "@@ power off"
  poweroff -f
else
  echo "@@ first boot"
  # Memory that only this boot wrote, at the address the host names
  # (marker=; memmap= keeps the kernel out of it): the dump must hold it
  # there, as a warm reset keeps RAM. Not a file's pages: the kernel may put
  # those where the dump boot's firmware works before the dump.
  token="offline-dump-token-$(cat /proc/sys/kernel/random/uuid)"
  # 16 pages of 64-byte lines, each page its own: a page out of place shows.
  for page in $(seq 0 15); do
    line=$(printf '%-63s' "$token $page")
    for copy in $(seq 64); do echo "$line"; done
  done >/run/marker
  echo "@@ token $token"
  step marker dd if=/run/marker of=/dev/mem bs=4096 seek=$((marker / 4096)) conv=notrunc
  step marker_read sh -c "dd if=/dev/mem bs=4096 skip=$((marker / 4096)) count=16 | cmp - /run/marker"
  step install efibootmgr --driver --create --disk "$dump_disk" --part 1 \
    --loader '\EFI\offline_dump\offline_dump.efi' --label offline_dump
  step check rawdump check
  echo "nobody:x:65534:65534:nobody:/:/bin/sh" >/etc/passwd
  step unprivileged_arm su -s /bin/sh -c "rawdump arm" nobody
  step unarmed rawdump status
  # Installed during this boot, the driver has not run yet: arm refuses, --force arms.
  step refused_arm rawdump arm --records 1
  step trial_arm rawdump arm --force --records 1
  step disarm rawdump disarm
  step arm rawdump arm --force --os-data 0x0ff1ceda7a
  step armed rawdump status
  echo "@@ reboot"
  reboot -f
fi
