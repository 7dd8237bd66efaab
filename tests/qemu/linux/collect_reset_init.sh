#!/bin/busybox sh
# init of the Linux guest whose collect is cut off by a reset. The first boot
# installs the driver, leaves a token in the kernel's log, arms (rawdump arm
# --force, the driver having been installed only now: any reset dumps) and
# resets at once; after the dump, the collecting boot
# runs rawdump collect and resets the moment it returns, with nothing synced
# by anyone but collect; the boot after that looks at what survived. Every
# step is bracketed by "@@" lines on the serial console, which the host reads.
. /lib/init_common.sh

load_modules
step efivarfs mount -t efivarfs efivarfs /sys/firmware/efi/efivars
find_disks
echo "@@ disks dump=$dump_disk save=$save_disk"
mkdir -p /var/crash
echo 1 >/proc/sys/kernel/sysrq

if ! efibootmgr --driver | grep -q offline_dump; then
  echo "@@ first boot"
  step install efibootmgr --driver --create --disk "$dump_disk" --part 1 \
    --loader '\EFI\offline_dump\offline_dump.efi' --label offline_dump
  token="offline-dump-collect-token-$(cat /proc/sys/kernel/random/uuid)"
  echo "$token" >/dev/kmsg
  echo "@@ token $token"
  step arm rawdump arm --force
  echo "@@ reset"
  # The console's last lines out first: the reset waits for nothing else.
  sleep 1
  echo b >/proc/sysrq-trigger
fi

step mount mount -t vfat "$save_disk" /var/crash
if [ ! -e /var/crash/collecting-boot ]; then
  echo "@@ collecting boot"
  # Made durable before collect starts, so that the next boot knows it is the one after.
  touch /var/crash/collecting-boot
  sync
  # No writeback but what is asked for, as on a machine that resets before
  # its flusher wakes: whatever collect leaves unsynced is lost.
  echo 0 >/proc/sys/vm/dirty_writeback_centisecs
  echo 360000 >/proc/sys/vm/dirty_expire_centisecs
  step collect rawdump collect "$dump_disk"
  echo "@@ reset right after collect"
  sleep 1
  echo b >/proc/sysrq-trigger
fi

echo "@@ boot after the reset"
step listing ls -lR /var/crash
step status rawdump info "$dump_disk"
step collect_again rawdump collect "$dump_disk"
step umount umount /var/crash
echo "@@ power off"
poweroff -f
