"""A reset right after rawdump collect returns loses nothing, in one emulated
machine through its resets (Debian's kernel from the ESP, the memmap=
reservations of the crash test, so that the kernel's VMCOREINFO survives the
dump boot):

- boot 1, Linux: installs offline_dump.efi, writes a token into the kernel's
  log, runs rawdump arm and resets at once (sysrq b);
- boot 2, firmware: the driver dumps and resets; the host copies the dump
  partition;
- boot 3, Linux: rawdump collect saves the dump onto the save disk (FAT),
  reading it in place through device-mapper (dm-mod, loop), and the guest
  resets the moment collect returns: sysrq b, no sync, so whatever collect
  left in the page cache is lost;
- boot 4, Linux: lists the crash folder, finds no dump on the partition,
  and a second collect saves nothing; then it powers off.

The host then reads the save disk: the dump's folder is whole (dump.<stamp>,
which the host's makedumpfile reads back to the token, dmesg.<stamp> with the
token, rawdump-identity naming the copied partition's image, and the dump
boot's map that check --from-dump reads, giving what the copied image gives)."""

import json
import os
import re
import subprocess
import zlib

from rig.disk import MIB, make_disk, make_fat_disk, read_fat_disk
from rig.errors import expect
from rig.linux.console import GuestConsole
from rig.linux.esp_boot import EspLinuxMachine, linux_esp_files
from rig.linux.guest import GUEST_FILES, host_program, unpack_package
from rig.linux.initramfs import build_initramfs
from rig.linux.kernel import fetch_kernel
from rig.machine import RunningMachine
from rig.registry import scenario
from scenarios.linux_crash import COMMAND_LINE, KERNEL_CACHE, RESERVATIONS

MODULES = ["virtio_pci", "virtio_blk", "efivarfs", "vfat", "nls_cp437", "nls_ascii", "dm_mod", "loop"]
MEMORY = 512 * MIB
DUMP_PARTITION = 640 * MIB
SAVE_DISK = 1024 * MIB
BOOT_TIMEOUT = 600
BOOTS = ("first boot", "dump boot", "collecting boot", "boot after the reset")


def prepare(context):
    work = context.work
    tree = unpack_package(context.option("package_dir"), work)
    vmlinuz, modules = fetch_kernel(context.cache(KERNEL_CACHE), MODULES)
    initrd = os.path.join(work, "initrd.img")
    build_initramfs(initrd, os.path.join(GUEST_FILES, "collect_reset_init.sh"), modules, {
        "/usr/bin/rawdump": os.path.join(tree, "usr/bin/rawdump"),
        "/usr/bin/efibootmgr": host_program("efibootmgr"),
        "/usr/bin/makedumpfile": host_program("makedumpfile"),
    })
    files = linux_esp_files(work, vmlinuz, initrd, f"{COMMAND_LINE} {RESERVATIONS}")
    files["/EFI/offline_dump/offline_dump.efi"] = os.path.join(tree, "usr/lib/offline-dump/offline_dump.efi")
    disk = make_disk(os.path.join(work, "disk.img"), files, DUMP_PARTITION)
    save = make_fat_disk(os.path.join(work, "save.img"), SAVE_DISK)
    return disk, save


def run_machine(work, disk, save, raw):
    machine = EspLinuxMachine(work, disk, save, memory=f"{MEMORY // MIB}M", boot_timeout=BOOT_TIMEOUT)
    running = RunningMachine(machine, None)
    boots = []
    try:
        for name in BOOTS:
            boots.append(running.next_boot())
            print(f"{name}: {boots[-1].seconds:.1f} s, ended by {boots[-1].ended_by}", flush=True)
            if boots[-1].ended_by != "reset":
                break
            if name == "dump boot":
                # The collecting boot clears the partition's header: the image is copied first.
                running.command("stop")
                disk.copy_second(raw)
                running.command("cont")
    finally:
        running.stop()
    return boots


def check_boots(boots):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "reset", "reset", "power-off"],
           f"expected the armed reset, the driver's, the one after collect and a power-off, saw {endings}")
    first, dump, collecting, after = (GuestConsole(boot.serial) for boot in boots)
    expect(first.said("first boot") and first.exit("arm") == 0,
           f"the first boot did not arm: {first.exits()}\n{first.output('arm')}")
    expect("Performing Crash Dump" in dump and not dump.said("linux boot"),
           "the second boot was not the firmware's dump before Linux")
    expect(collecting.said("collecting boot") and collecting.said("reset right after collect"),
           "the third boot did not collect and reset")
    collected = collecting.output("collect")
    expect(collecting.exit("collect") == 0, f"collect did not exit 0:\n{collected}")
    expect("reading the dump in place: the ELF core is the view '/dev/" in collected,
           f"collect did not read the dump in place:\n{collected}")
    expect("cleared the dump header" in collected, f"collect did not clear the header:\n{collected}")
    expect(after.said("boot after the reset"), "the fourth boot was not the one after the reset")
    expect(after.exit("status") == 3,
           f"the partition still holds a dump after collect:\n{after.output('status')}")
    expect(after.exit("collect_again") == 0 and after.output("collect_again").strip() == "",
           f"the second collect did something:\n{after.output('collect_again')}")
    return first, collected


def check_saved(work, save, raw, rawdump, token):
    saved = read_fat_disk(save, os.path.join(work, "saved"))
    stamps = [name for name in os.listdir(saved) if re.fullmatch(r"\d{12}", name)]
    expect(len(stamps) == 1, f"expected one <YYYYmmddHHMM>/ folder on the save disk, found {os.listdir(saved)}")
    stamp = stamps[0]
    folder = os.path.join(saved, stamp)
    files = {name: os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder)}
    print(f"after the reset, {stamp}/ holds {files}")
    expect({f"dump.{stamp}", f"dmesg.{stamp}", f"dump-boot-map.{stamp}", "rawdump-identity"} <= set(files),
           f"{stamp}/ holds {sorted(files)}")
    expect(all(size > 0 for size in files.values()), f"a file of {stamp}/ is empty: {files}")
    with open(os.path.join(folder, f"dmesg.{stamp}"), errors="replace") as dmesg:
        expect(token in dmesg.read(), f"dmesg.{stamp} lacks the first boot's token")
    # The whole dump, read back by the host's makedumpfile.
    log = os.path.join(work, "dump-dmesg.txt")
    if os.path.exists(log):
        os.remove(log)
    reread = subprocess.run(["makedumpfile", "--dump-dmesg", os.path.join(folder, f"dump.{stamp}"), log],
                            capture_output=True, text=True)
    expect(reread.returncode == 0, f"makedumpfile cannot read dump.{stamp}: {reread.stdout}{reread.stderr}")
    with open(log, errors="replace") as text:
        expect(token in text.read(), f"the log in dump.{stamp} lacks the first boot's token")
    header = subprocess.run([rawdump, "info", "--json", raw], capture_output=True, text=True)
    expect(header.returncode == 0, f"the copied partition holds no dump: {header.stderr}")
    size = int(json.loads(header.stdout)["Header"]["DumpSize"], 16)
    crc = 0
    with open(raw, "rb") as image:
        left = size
        while left:
            block = image.read(min(left, 16 * MIB))
            crc = zlib.crc32(block, crc)
            left -= len(block)
    with open(os.path.join(folder, "rawdump-identity")) as identity:
        expect(identity.read() == f"raw image of {size:#x} bytes, CRC-32 {crc:#010x}\n",
               "rawdump-identity does not name the dump that was on the partition")
    kept = subprocess.run([rawdump, "check", "--from-dump", os.path.join(folder, f"dump-boot-map.{stamp}")],
                          capture_output=True, text=True)
    image = subprocess.run([rawdump, "check", "--from-dump", raw], capture_output=True, text=True)
    expect(kept.returncode == 0 and kept.stdout == image.stdout,
           f"check --from-dump of the kept map gave {kept.stdout!r} ({kept.stderr}), of the image {image.stdout!r}")
    return stamp, files


@scenario(needs=("package",))
def linux_collect_reset(context):
    disk, save = prepare(context)
    raw = os.path.join(context.work, "dump-partition.img")
    boots = run_machine(context.work, disk, save, raw)
    first, collected = check_boots(boots)
    token = first.mark("token")
    expect(token, "the first boot printed no token")
    stamp, files = check_saved(context.work, save, raw, context.option("rawdump"), token)
    print("\n".join(line for line in collected.strip().splitlines() if not re.search(r"\d%\)|\d %\]", line)))
    print(f"reset right after collect: {stamp}/ whole ({files}), the header cleared, makedumpfile reads "
          "the dump back to the first boot's token")
