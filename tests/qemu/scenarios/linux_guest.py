"""The road of a real machine, with Linux as the operating system, in one
emulated machine through its resets:

- boot 1, Linux: mounts efivarfs, installs offline_dump.efi from the ESP with
  efibootmgr --driver, runs rawdump check; rawdump arm refuses, the driver not
  having run at this boot, and arm --force arms; reboots;
- boot 2, firmware: the driver finds the context, dumps and resets before the
  kernel runs;
- boot 3, Linux: rawdump status shows nothing waiting and the driver's run at
  this boot, rawdump verify reads the
  disk and rawdump save copies the dump to a FAT disk, then it powers off.

The host then checks the saved file against the dump partition, and that it
holds, at its address, the marker that the first boot wrote. rawdump and
the driver come from the Debian package that scripts/package wrote; the
kernel is Debian's, fetched at first use into a cache folder."""

import json
import os
import re
import subprocess

from rig.disk import MIB, make_disk, make_fat_disk
from rig.efi_log import DUMP_MESSAGE
from rig.errors import expect, run
from rig.linux.console import GuestConsole
from rig.linux.guest import GUEST_CONSOLE, GUEST_FILES, LinuxGuestMachine, host_program, unpack_package
from rig.linux.initramfs import build_initramfs
from rig.linux.kernel import fetch_kernel
from rig.linux.trailer import read_trailer
from rig.registry import scenario

KERNEL_CACHE = "linux-guest-kernel"
MODULES = ["virtio_pci", "virtio_blk", "efivarfs", "vfat", "nls_cp437", "nls_ascii", "dm_mod", "loop"]
MEMORY = "512M"
CPUS = 2
DUMP_PARTITION = 640 * MIB
SAVE_DISK = 1024 * MIB
OS_DATA = 0x0FF1CEDA7A  # what init arms
BOOT_TIMEOUT = 180
# The first boot's marker, in memory that the kernel keeps out of (memmap=)
# and that the dump boot's firmware leaves alone: it works in the top 80 MiB
# of the 512 (its own and the kernel's images, their freed buffers) and at
# 9 to 21 MiB (the initrd's copy).
MARKER = 0x10000000
MARKER_SIZE = 64 * 1024
MARKER_LINE = 64
PAGE = 4096


class LinuxMachine(LinuxGuestMachine):
    """The rig's machine, kept through its resets, with the kernel and
    initramfs from fw_cfg and a second disk, the save disk, known to the
    guest by its serial number."""

    def __init__(self, work, disk, save, vmlinuz, initrd):
        super().__init__(work, disk, [
            "-drive", f"if=none,id=save,format=raw,cache=unsafe,file={save}",
            "-device", "virtio-blk-pci,drive=save,serial=savedisk",
            "-kernel", vmlinuz, "-initrd", initrd,
            # A guest whose init dies reboots at once, and the boot count catches it.
            "-append", f"{GUEST_CONSOLE} quiet panic=-1 memmap=64K${MARKER:#x} marker={MARKER:#x}",
        ], memory=MEMORY, cpus=CPUS, boot_timeout=BOOT_TIMEOUT)


def check_boots(boots):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "reset", "power-off"],
           f"expected Linux's reboot, the driver's reset and a power-off, saw {endings}")
    first, dump, after = (GuestConsole(boot.serial) for boot in boots)
    expect(first.said("first boot"), "the first boot was not Linux's first")
    expect(DUMP_MESSAGE in dump and not dump.said("linux boot"),
           "the second boot was not the firmware's dump before Linux")
    expect(after.said("boot after the dump"), "the third boot was not Linux's after the dump")
    for name in ("efivarfs", "marker", "marker_read", "install", "check", "unarmed", "trial_arm", "disarm", "arm",
                 "armed"):
        expect(first.exit(name) == 0, f"first boot: step {name} did not exit 0: {first.exits()}")
    expect(first.exit("without_efivarfs") == 1 and "efivarfs is not mounted" in first.output("without_efivarfs"),
           f"first boot: status without efivarfs did not say so:\n{first.output('without_efivarfs')}")
    expect(first.exit("unprivileged_arm") == 1 and
           "needs root: nothing written" in first.output("unprivileged_arm") and
           "none: nothing waiting" in first.output("unarmed"),
           f"first boot: arm without root did not refuse cleanly:\n{first.output('unprivileged_arm')}"
           f"{first.output('unarmed')}")
    refused = first.output("refused_arm")
    expect(first.exit("refused_arm") == 1 and
           "rawdump: the driver did not run at this boot: Driver0000 names" in refused and
           "nothing armed (--force arms all the same)" in refused and
           "did not run at this boot" in first.output("unarmed"),
           f"first boot: arm before the driver ever ran did not refuse:\n{refused}{first.output('unarmed')}")
    expect("deleted OfflineCpuContext" in first.output("disarm"),
           f"first boot: disarm did not delete the context:\n{first.output('disarm')}")
    expect("waiting: 2 records" in first.output("armed"),
           f"first boot: status after arm shows no context of 2 records:\n{first.output('armed')}")
    for name in ("efivarfs", "status", "verify", "info", "mount", "save", "umount"):
        expect(after.exit(name) == 0, f"boot after the dump: step {name} did not exit 0: {after.exits()}")
    expect("none: nothing waiting" in after.output("status"),
           f"boot after the dump: a context is still waiting:\n{after.output('status')}")
    # The firmware ran the driver at this boot, and its record found no context.
    expect("ran at this boot: record version 1, CrashContextPresent 0" in after.output("status"),
           f"boot after the dump: status does not say the driver ran:\n{after.output('status')}")
    return first, after


def check_marker(saved, sections, token):
    """The marker's bytes at its address in the image: in page N, the token
    and N padded to a line, over and over. The pages that differ are named,
    with the firmware's fill of freed memory (0xAF) told apart."""
    around = [d for d in read_trailer(saved) if d.start < MARKER + MARKER_SIZE and MARKER < d.end]
    expect(len(around) == 1 and around[0].type == 7,
           f"the dump boot's firmware did not leave the marker's memory free: {around}; move MARKER")
    expected = b"".join((f"{token} {page}".ljust(MARKER_LINE - 1) + "\n").encode() * (PAGE // MARKER_LINE)
                        for page in range(MARKER_SIZE // PAGE))
    differ = []
    with open(saved, "rb") as image:
        for page in range(MARKER, MARKER + MARKER_SIZE, PAGE):
            offset = next((page - base + at for base, size, at in sections if base <= page < base + size), None)
            expect(offset is not None, f"the image has no range for the marker's page {page:#x}")
            image.seek(offset)
            data = image.read(PAGE)
            if data != expected[page - MARKER:page - MARKER + PAGE]:
                differ.append(f"{page:#x}" + (" (0xAF, freed by the firmware)" if data == b"\xaf" * PAGE else ""))
    expect(not differ, "the saved dump lacks the memory that the first Linux boot wrote before its reboot: "
                       f"pages {', '.join(differ)} of the marker differ")


def check_saved(work, disk, save, rawdump, first):
    check_text = first.output("check")
    saved = os.path.join(work, "saved.img")
    run(["mcopy", "-i", save, "::dump.img", saved])
    verify = subprocess.run([rawdump, "verify", saved], capture_output=True, text=True)
    expect(verify.returncode == 0, f"the saved file does not verify: {verify.stdout}{verify.stderr}")
    info = json.loads(run([rawdump, "info", "--json", saved]))
    header = info["Header"]
    number = lambda value: int(value, 0) if isinstance(value, str) else value  # noqa: E731
    dump_size = number(header["DumpSize"])
    # The image, then the trailer that belongs to it: 48 bytes and 32 a descriptor.
    with open(saved, "rb") as copy:
        copy.seek(dump_size)
        trailer = copy.read(16)
    expect(trailer[:8] == b"Dmp_Map!" and info["DumpBootFirmware"] is not None,
           "the saved file does not keep the trailer after the image")
    kept = dump_size + 48 + 32 * int.from_bytes(trailer[12:16], "little")
    expect(os.path.getsize(saved) == kept,
           f"the saved file holds {os.path.getsize(saved)} bytes, the image and its trailer {kept}")
    expect(number(header["OsData"]) == OS_DATA, f"OsData {header['OsData']} is not the armed {OS_DATA:#x}")
    contexts = [section for section in info["Sections"] if number(section["Type"]) == 2]
    expect(len(contexts) == 1 and number(contexts[0]["ContextCount"]) == CPUS,
           f"expected one context section of {CPUS} records: {contexts}")
    expect(disk.second_starts_with(saved, kept),
           f"the saved file differs from the dump partition in its first {kept} bytes")
    token = first.mark("token")
    expect(token, "the first boot printed no token")
    check_marker(saved, [(number(section["Base"]), number(section["Size"]), number(section["Offset"]))
                         for section in info["Sections"] if number(section["Type"]) == 1], token)
    needed = re.search(r": (\d+) bytes \([0-9.]+ [MG]iB\) needed", check_text)
    estimate = re.search(r"= (\d+) bytes \(", check_text)
    expect(needed and estimate, f"rawdump check printed no size:\n{check_text}")
    expect(int(needed.group(1)) >= dump_size,
           f"rawdump check said {needed.group(1)} bytes would do, the dump took {dump_size}")
    return dump_size, int(estimate.group(1)), int(needed.group(1))


@scenario(needs=("package",))
def linux_guest(context):
    work = context.work
    tree = unpack_package(context.option("package_dir"), work)
    vmlinuz, modules = fetch_kernel(context.cache(KERNEL_CACHE), MODULES)
    initrd = os.path.join(work, "initramfs.cpio")
    build_initramfs(initrd, os.path.join(GUEST_FILES, "init.sh"), modules, {
        "/usr/bin/rawdump": os.path.join(tree, "usr/bin/rawdump"),
        "/usr/bin/efibootmgr": host_program("efibootmgr"),
    })
    disk = make_disk(os.path.join(work, "disk.img"), {
        "/EFI/offline_dump/offline_dump.efi": os.path.join(tree, "usr/lib/offline-dump/offline_dump.efi"),
    }, DUMP_PARTITION)
    save = make_fat_disk(os.path.join(work, "save.img"), SAVE_DISK)
    boots = LinuxMachine(work, disk, save, vmlinuz, initrd).run(None, 3)
    first, after = check_boots(boots)
    dump_size, estimate, needed = check_saved(work, disk, save, context.option("rawdump"), first)
    print(f"one machine, three boots in {sum(boot.seconds for boot in boots):.1f} s: Linux armed the "
          f"dump and rebooted after {boots[0].seconds:.1f} s, the firmware dumped and reset after "
          f"{boots[1].seconds:.1f} s, Linux saved the dump and powered off after {boots[2].seconds:.1f} s")
    print(f"saved {dump_size} bytes, equal to the dump partition's and holding the first boot's "
          f"marker at {MARKER:#x}; rawdump check estimated "
          f"{estimate} bytes and asked for {needed} with its margin")
    print(first.output("check").strip())
    print(after.output("verify").strip())
