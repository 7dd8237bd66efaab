# What every init of the Linux guests begins with, sourced from /lib/init_common.sh
# (initramfs.py puts it in each initramfs): busybox's applets, the kernel's
# file systems, the step helper whose "@@" lines the host reads, and finding
# the disks.
echo "@@ linux boot"
/bin/busybox mkdir -p /usr/bin /usr/sbin /sbin /etc
/bin/busybox --install -s
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

step() {
  name=$1
  shift
  echo "@@ step $name: $*"
  "$@"
  echo "@@ exit $name $?"
}

# The modules that initramfs.py listed, in their order.
load_modules() {
  for module in $(cat /lib/modules/load-order); do
    insmod "/lib/modules/$module" || echo "@@ insmod $module failed"
  done
}

# The save disk carries a serial number; the dump disk is the other one.
find_disks() {
  for try in $(seq 100); do
    dump_disk=
    save_disk=
    for block in /sys/block/vd*; do
      [ -e "$block" ] || continue
      if [ "$(cat "$block/serial" 2>/dev/null)" = savedisk ]; then
        save_disk="/dev/${block##*/}"
      else
        dump_disk="/dev/${block##*/}"
      fi
    done
    [ -n "$dump_disk" ] && [ -n "$save_disk" ] && return
    sleep 0.1
  done
}
