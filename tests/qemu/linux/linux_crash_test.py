#!/usr/bin/env python3
"""A Linux crash, end to end, in one emulated machine through its resets,
Linux started from the EFI system partition by OVMF's shell:

- boot 1, Linux: installs offline_dump.efi with efibootmgr --driver, loads
  the panic hook, leaves its symbols, release and log on the save disk and
  crashes (sysrq c, or an Oops with panic_on_oops); panic=-1 resets it. At
  the panic, pvpanic pauses the machine and the host copies its RAM;
- boot 2, firmware: the driver dumps and resets; the host copies the dump
  partition before the next boot goes on;
- boot 3, Linux: rawdump collect saves the dump to /var/crash on the save
  disk, and a second collect makes nothing new; then it powers off.

The host then checks the saved dmesg, the registers in the raw image (the
panicking CPU's RIP in a function of the kernel or a module, the other CPU's
record filled; after an Oops, the Oops's registers), what the dump boot
changed against the copy taken at the panic, and the dump as a Linux vmcore.

python3 linux_crash_test.py --package-dir DIR --kernel-cache DIR --rawdump HOST_RAWDUMP
    [--crash-with sysrq|oops] [--no-reservations] [--keep DIR]"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import cpu_records  # noqa: E402
import dump_trailer  # noqa: E402
import ram_changes  # noqa: E402
from esp_boot import EspLinuxMachine, linux_esp_files  # noqa: E402
from debug_vmlinux import DebugVmlinuxError, fetch_debug_vmlinux  # noqa: E402
from guest_kernel import fetch_kernel  # noqa: E402
from initramfs import build_initramfs  # noqa: E402
from kernel_headers import build_module, kernel_release  # noqa: E402
from linux_rig import GUEST_CONSOLE, expect, make_save_disk, run_test, step_exits, step_output, unpack_package  # noqa: E402
from qemu_rig import MIB, RigError, RunningMachine, make_disk, run  # noqa: E402
from vmcore_check import VmcoreCheckError, check_vmcore  # noqa: E402

MODULES = ["virtio_pci", "virtio_blk", "efivarfs", "vfat", "nls_cp437", "nls_ascii", "pvpanic_mmio", "dm_mod", "loop"]
MEMORY = 512 * MIB
CPUS = 2
DUMP_PARTITION = 640 * MIB
SAVE_DISK = 1536 * MIB
BOOT_TIMEOUT = 600
# Where this OVMF's dump boot works in a 512 MiB machine, kept from Linux's
# early allocations (the VMCOREINFO note, the per-CPU areas, early slab).
RESERVATIONS = "memmap=40M$0x1d800000 memmap=4M$0x1400000"
COMMAND_LINE = f"{GUEST_CONSOLE} panic=-1 efi=debug"
# Pages that may change outside the reservations and the firmware's ranges:
# the kernel's last words after the copy at the panic (single pages of its
# data, log and console state) and the firmware's stray pages; 25 to 27 were
# measured, against about 500 without the reservations.
CHANGED_OUTSIDE_BOUND = 64
PANIC_LINES = {
    "sysrq": "Kernel panic - not syncing: sysrq triggered crash",
    "oops": "Kernel panic - not syncing: Fatal exception",
}


class Phases:
    """Wall time of each phase, printed as it ends."""

    def __init__(self):
        self.started = time.monotonic()

    def done(self, name):
        now = time.monotonic()
        print(f"phase {name}: {now - self.started:.1f} s", flush=True)
        self.started = now


def copy_sparse(source, offset, size, target):
    """size bytes of source from offset into target, zero blocks as holes."""
    block = 4 * MIB
    with open(source, "rb") as inp, open(target, "wb") as out:
        inp.seek(offset)
        out.truncate(size)
        for at in range(0, size, block):
            data = inp.read(min(block, size - at))
            if data.count(0) != len(data):
                out.seek(at)
                out.write(data)


class DebugVmlinux(threading.Thread):
    """Debian's debug vmlinux, fetched (a large download, once) while the
    machine runs."""

    def __init__(self, cache, vmlinuz):
        super().__init__(daemon=True)
        self.cache, self.vmlinuz = cache, vmlinuz
        self.paths = self.error = None
        self.start()

    def run(self):
        try:
            self.paths = fetch_debug_vmlinux(self.cache, self.vmlinuz, log=sys.stdout)
        except DebugVmlinuxError as error:
            self.error = error

    def result(self):
        self.join()
        if self.error:
            raise RigError(f"no debug vmlinux: {self.error}")
        return self.paths


def check_vmcore_tools(raw, rawdump, saved, debug, work):
    """crash, drgn and makedumpfile on the dump converted by rawdump to-elf."""
    vmlinux, system_map = debug.result()
    os.makedirs(os.path.join(work, "vmcore-check"), exist_ok=True)
    try:
        summary = check_vmcore(raw, rawdump, open(os.path.join(saved, "boot1", "version")).read(), vmlinux,
                               os.path.join(work, "vmcore-check"), system_map)
    except VmcoreCheckError as error:
        raise RigError(f"the dump is not a Linux vmcore to the tools: {error}") from None
    print(f"vmcore check passed: raw image {summary['image_bytes']} bytes, ELF core {summary['core_bytes']} "
          f"bytes, makedumpfile -c -d 31 {summary['filtered_bytes']} bytes")


class CrashCycle:
    """The machine's three boots, with the host's copies taken on the way."""

    def __init__(self, work, disk, save):
        self.work = work
        self.disk = disk
        self.machine = EspLinuxMachine(work, disk, save, memory=f"{MEMORY // MIB}M", cpus=CPUS,
                                       boot_timeout=BOOT_TIMEOUT)
        self.reference = os.path.join(work, "ram-at-panic.bin")
        self.raw = os.path.join(work, "dump-partition.img")
        self.panics = 0

    def on_event(self, running, message):
        if message["event"] != "GUEST_PANICKED":
            return
        self.panics += 1
        if self.panics == 1:
            running.command("pmemsave", {"val": 0, "size": MEMORY, "filename": self.reference}, timeout=120)
        running.command("cont")

    def run(self, phases):
        running = RunningMachine(self.machine, None)
        boots = []
        try:
            for name in ("crashed boot", "dump boot", "collecting boot"):
                boots.append(running.next_boot(self.on_event))
                phases.done(f"{name} ({boots[-1].seconds:.1f} s in the guest)")
                if boots[-1].ended_by != "reset":
                    break
                if name == "dump boot":
                    # Boot 3 clears the partition's header: the raw image is copied first.
                    running.command("stop")
                    copy_sparse(self.disk.path, self.disk.second_start, self.disk.second_size, self.raw)
                    running.command("cont")
        finally:
            running.stop()
        return boots


def check_boots(boots, panics, crash_with):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "reset", "power-off"],
           f"expected the panic's reset, the driver's reset and a power-off, saw {endings}")
    first, dump, after = (boot.serial for boot in boots)
    expect("@@ first boot" in first, "the first boot was not Linux's first")
    for name in ("efivarfs", "install", "check", "post_notifiers", "hook", "mount", "umount"):
        expect(step_exits(first).get(name) == 0, f"crashed boot: step {name} did not exit 0: {step_exits(first)}")
    expect(PANIC_LINES[crash_with] in first, f"the crashed boot did not panic with '{PANIC_LINES[crash_with]}'")
    expect("@@ still running after the crash" not in first, "the kernel did not panic")
    expect(panics >= 1, "pvpanic reported no panic, so there is no copy of RAM at the panic")
    expect("Performing Crash Dump" in dump and "@@ linux boot" not in dump,
           "the second boot was not the firmware's dump before Linux")
    expect("@@ boot after the dump" in after, "the third boot was not Linux's after the dump")
    for name in ("mount", "collect", "listing", "collect_again", "listing_again", "umount"):
        expect(step_exits(after).get(name) == 0,
               f"collecting boot: step {name} did not exit 0: {step_exits(after)}\n{step_output(after, name)}")
    expect(step_output(after, "listing") == step_output(after, "listing_again"),
           f"the second collect changed /var/crash:\n{step_output(after, 'listing')}\n"
           f"then\n{step_output(after, 'listing_again')}")
    return first, after


def read_save_disk(save, work):
    saved = os.path.join(work, "saved")
    shutil.rmtree(saved, ignore_errors=True)
    os.makedirs(saved)
    run(["mcopy", "-s", "-n", "-i", save, "::/*", saved])
    return saved


def check_collected(saved, crash_with):
    stamps = [name for name in os.listdir(saved) if re.fullmatch(r"\d{12}", name)]
    expect(len(stamps) == 1, f"expected one /var/crash/<YYYYmmddHHMM>/ folder, found {sorted(os.listdir(saved))}")
    folder = os.path.join(saved, stamps[0])
    files = sorted(os.listdir(folder))
    expect({f"dump.{stamps[0]}", f"dmesg.{stamps[0]}"} <= set(files),
           f"/var/crash/{stamps[0]}/ holds {files}, not dump.{stamps[0]} and dmesg.{stamps[0]}")
    with open(os.path.join(folder, f"dmesg.{stamps[0]}"), errors="replace") as dmesg:
        text = dmesg.read()
    expect(PANIC_LINES[crash_with] in text, f"dmesg.{stamps[0]} lacks '{PANIC_LINES[crash_with]}'")
    with open(os.path.join(folder, "crash.json")) as record_file:
        record = json.load(record_file)
    print("crash.json:\n" + json.dumps(record, indent=2))
    expect(record.get("Panic") == PANIC_LINES[crash_with].split(": ", 1)[1] and record.get("Release")
           and record.get("SignatureFrames") and isinstance(record.get("Dump"), dict),
           "crash.json does not record the panic, the release, the frames and the dump")
    return folder, os.path.join(folder, f"dump.{stamps[0]}")


def check_registers(raw, rawdump, first, saved, crash_with):
    """The records in the raw image against the crashed boot's own view."""
    info = json.loads(run([rawdump, "info", "--json", raw]))
    records = cpu_records.image_records(raw, info)
    expect(len(records) == CPUS, f"expected {CPUS} context records, the image holds {len(records)}")
    cpu = cpu_records.panicking_cpu(first)
    expect(cpu is not None and cpu < CPUS, "the console names no panicking CPU")
    with open(os.path.join(saved, "boot1", "kallsyms")) as kallsyms, \
            open(os.path.join(saved, "boot1", "modules")) as modules:
        symbols = cpu_records.Symbols(kallsyms.read(), modules.read())
    registers = records[cpu][1]
    lines = []
    for index, (raw_record, other) in enumerate(records):
        if index != cpu:
            expect(raw_record.count(0) != len(raw_record), f"CPU {index}'s record is all zero")
            function = symbols.function_at(other["RIP"])
            lines.append(f"CPU {index}: RIP {other['RIP']:#x} in "
                         + (f"{function[0]} [{function[1] or 'kernel'}]" if function else "no function"))
    if crash_with == "sysrq":
        function = symbols.function_at(registers["RIP"])
        expect(function is not None, f"the panicking CPU's RIP {registers['RIP']:#x} is in no function "
                                     "of the kernel or its modules")
        lines.insert(0, f"panicking CPU {cpu}: RIP {registers['RIP']:#x} in {function[0]} "
                        f"[{function[1] or 'kernel'}]")
        return lines, info
    oops = cpu_records.oops_registers(first)
    expect(oops and "RIP" in oops, "the console holds no Oops register dump")
    name, offset = oops.pop("RIP")
    # The fixture oopses in its init, which ran after kallsyms was saved: the
    # kernel log says where that function lies.
    where = re.search(rf"dereferencing NULL in ([0-9a-f]{{16}})", first)
    expect(where, "the fixture did not say where it dereferenced NULL")
    expect(name == "panic_fixture_init", f"the Oops is in {name}, not in the fixture")
    expect(registers["RIP"] == int(where.group(1), 16) + offset,
           f"RIP: the record holds {registers['RIP']:#x}, the Oops {name}+{offset:#x} = "
           f"{int(where.group(1), 16) + offset:#x}")
    compared = ["RIP"]
    for register, value in sorted(oops.items()):
        expect(registers[register] == value,
               f"{register}: the record holds {registers[register]:#x}, the Oops {value:#x}")
        compared.append(register)
    expect(len(compared) >= 20, f"the Oops dump gave only {compared}")
    lines.insert(0, f"panicking CPU {cpu}: RIP {registers['RIP']:#x} = {name}+{offset:#x}, "
                    f"registers equal to the Oops dump's: {' '.join(compared)}")
    return lines, info


def check_changes(reference, raw, info, saved, judged):
    """The pages the dump boot changed against the copy at the panic; judged,
    at most CHANGED_OUTSIDE_BOUND of them outside the reservations and the
    ranges that the driver's trailer says the dump boot's firmware held."""
    with open(os.path.join(saved, "boot1", "dmesg"), errors="replace") as dmesg:
        crashed_map = ram_changes.efi_memory_map(dmesg.read())
    with open(os.path.join(saved, "boot1", "cmdline")) as cmdline:
        reservations = ram_changes.memmap_reservations(cmdline.read())
    expect(crashed_map, "the crashed boot's log holds no EFI memory map (efi=debug)")
    try:
        trailer = dump_trailer.read_trailer(raw)
    except dump_trailer.TrailerError as error:
        raise RigError(f"the dump has no trailer of the dump boot's memory map: {error}") from None
    held = [ram_changes.Region(descriptor.start, descriptor.end, dump_trailer.TYPE_NAMES[descriptor.type])
            for descriptor in trailer if descriptor.type in dump_trailer.FIRMWARE_HELD]
    ranges = [(int(section["Base"], 16), int(section["Size"], 16), int(section["Offset"], 16))
              for section in info["Sections"] if section["Type"] == 1]
    pages = ram_changes.changed_pages(reference, raw, ranges)
    report = ram_changes.report(pages, crashed_map, reservations, held)
    lines = [f"the dump boot's firmware held {sum(r.end - r.start for r in held) / MIB:.1f} MiB in "
             f"{len(held)} ranges (the trailer's {len(trailer)} descriptors); reservations: "
             + (", ".join(f"{r.start:#x}-{r.end:#x}" for r in reservations) or "none")]
    lines += report.lines(held)
    print("\n".join(lines))
    if not judged:
        # Without the reservations the firmware works in memory the crashed
        # kernel used: that is what this run measures, not a fault.
        print(f"not judged without the reservations (the bound is {CHANGED_OUTSIDE_BOUND} pages)")
        return report
    expect(len(report.outside) <= CHANGED_OUTSIDE_BOUND,
           f"{len(report.outside)} pages changed outside the reservations and the firmware's ranges, "
           f"more than {CHANGED_OUTSIDE_BOUND}")
    return report


def prepare(args, work, command_line):
    tree = unpack_package(args.package_dir, work)
    vmlinuz, modules = fetch_kernel(args.kernel_cache, MODULES)
    release = kernel_release(vmlinuz)
    hook = build_module(args.kernel_cache, release)
    fixture = build_module(args.kernel_cache, release, os.path.join(HERE, "panic_fixture"))
    initrd = os.path.join(work, "initrd.img")
    build_initramfs(initrd, os.path.join(HERE, "crash_init.sh"), modules, {
        "/usr/bin/rawdump": os.path.join(tree, "usr/bin/rawdump"),
        "/usr/bin/efibootmgr": shutil.which("efibootmgr") or "/usr/bin/efibootmgr",
        "/usr/bin/makedumpfile": shutil.which("makedumpfile") or "/usr/bin/makedumpfile",
    }, {
        "/lib/offline-dump/offline_dump_panic.ko": hook,
        "/lib/offline-dump/panic_fixture.ko": fixture,
    })
    files = linux_esp_files(work, vmlinuz, initrd, command_line)
    files["/EFI/offline_dump/offline_dump.efi"] = os.path.join(tree, "usr/lib/offline-dump/offline_dump.efi")
    disk = make_disk(os.path.join(work, "disk.img"), files, DUMP_PARTITION)
    save = os.path.join(work, "save.img")
    make_save_disk(save, SAVE_DISK)
    return disk, save, vmlinuz


def crash_test(args, work, boots):
    command_line = f"{COMMAND_LINE} crash_with={args.crash_with}"
    if not args.no_reservations:
        command_line += f" {RESERVATIONS}"
    print(f"kernel command line: {command_line}")
    phases = Phases()
    disk, save, vmlinuz = prepare(args, work, command_line)
    debug = DebugVmlinux(args.debug_cache, vmlinuz) if args.debug_cache else None
    phases.done("prepare (package, kernel, modules, initramfs, disks)")
    cycle = CrashCycle(work, disk, save)
    boots.extend(cycle.run(phases))
    first, after = check_boots(boots, cycle.panics, args.crash_with)
    saved = read_save_disk(save, work)
    folder, dump = check_collected(saved, args.crash_with)
    lines, info = check_registers(cycle.raw, args.rawdump, first, saved, args.crash_with)
    print("\n".join(lines))
    # On the console, a terminal, collect and makedumpfile also drew their progress.
    print("\n".join(line for line in step_output(after, "collect").strip().splitlines()
                    if not re.search(r"\d%\)|\d %\]", line)))
    print(f"raw image {int(info['Header']['DumpSize'], 16)} bytes, "
          f"{os.path.basename(dump)} {os.path.getsize(dump)} bytes")
    phases.done("collected dump and registers checked")
    check_changes(cycle.reference, cycle.raw, info, saved, judged=not args.no_reservations)
    phases.done("changed pages measured")
    if debug:
        check_vmcore_tools(cycle.raw, args.rawdump, saved, debug, work)
        phases.done("crash, drgn and makedumpfile on the dump")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package-dir", required=True)
    parser.add_argument("--kernel-cache", required=True)
    parser.add_argument("--rawdump", required=True, help="the host's rawdump, which reads the dump")
    parser.add_argument("--debug-cache", help="where Debian's debug vmlinux is kept; with it, crash, drgn "
                        "and makedumpfile read the dump")
    parser.add_argument("--crash-with", choices=sorted(PANIC_LINES), default="sysrq")
    parser.add_argument("--no-reservations", action="store_true",
                        help="measure without the memmap= reservations")
    parser.add_argument("--keep", help="keep the disks and logs in this folder")
    args = parser.parse_args()
    return run_test(lambda work, boots: crash_test(args, work, boots), args.keep, "linux-crash-")


if __name__ == "__main__":
    sys.exit(main())
