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

linux_crash_sysrq: the sysrq panic, read by crash, drgn and makedumpfile with
Debian's debug vmlinux (fetched once); linux_crash_oops: an Oops; both with
the kernel's crash data kept from the dump boot's firmware by memmap=
reservations; linux_crash_sysrq_no_reservations: the sysrq panic without
them, where what the dump boot changed is measured, not judged."""

import functools
import json
import os
import re
import sys
import threading
import time

from rig.disk import MIB, make_disk, make_fat_disk, read_fat_disk
from rig.errors import RigError, expect, run
from rig.linux import cpu_records, ram_changes, trailer
from rig.linux.console import GuestConsole
from rig.linux.debug_vmlinux import fetch_debug_vmlinux
from rig.linux.esp_boot import EspLinuxMachine, linux_esp_files
from rig.linux.guest import GUEST_CONSOLE, GUEST_FILES, host_program, unpack_package
from rig.linux.headers import build_module
from rig.linux.initramfs import build_initramfs
from rig.linux.kernel import fetch_kernel, kernel_release
from rig.linux.vmcore import check_vmcore
from rig.machine import RunningMachine
from rig.registry import scenario

KERNEL_CACHE = "linux-guest-kernel"
DEBUG_CACHE = "linux-debug-vmlinux"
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
        except RigError as error:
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
    with open(os.path.join(saved, "boot1", "version")) as version:
        proc_version = version.read()
    try:
        summary = check_vmcore(raw, rawdump, proc_version, vmlinux, os.path.join(work, "vmcore-check"), system_map)
    except RigError as error:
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
                    self.disk.copy_second(self.raw)
                    running.command("cont")
        finally:
            running.stop()
        return boots


def check_boots(boots, panics, crash_with):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "reset", "power-off"],
           f"expected the panic's reset, the driver's reset and a power-off, saw {endings}")
    first, dump, after = (GuestConsole(boot.serial) for boot in boots)
    expect(first.said("first boot"), "the first boot was not Linux's first")
    for name in ("efivarfs", "install", "check", "post_notifiers", "hook", "mount", "umount"):
        expect(first.exit(name) == 0, f"crashed boot: step {name} did not exit 0: {first.exits()}")
    expect(PANIC_LINES[crash_with] in first, f"the crashed boot did not panic with '{PANIC_LINES[crash_with]}'")
    expect(not first.said("still running after the crash"), "the kernel did not panic")
    expect(panics >= 1, "pvpanic reported no panic, so there is no copy of RAM at the panic")
    expect("Performing Crash Dump" in dump and not dump.said("linux boot"),
           "the second boot was not the firmware's dump before Linux")
    expect(after.said("boot after the dump"), "the third boot was not Linux's after the dump")
    for name in ("mount", "collect", "listing", "collect_again", "listing_again", "umount"):
        expect(after.exit(name) == 0,
               f"collecting boot: step {name} did not exit 0: {after.exits()}\n{after.output(name)}")
    expect(after.output("listing") == after.output("listing_again"),
           f"the second collect changed /var/crash:\n{after.output('listing')}\n"
           f"then\n{after.output('listing_again')}")
    return first, after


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
    cpu = cpu_records.panicking_cpu(first.text)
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
    oops = cpu_records.oops_registers(first.text)
    expect(oops and "RIP" in oops, "the console holds no Oops register dump")
    name, offset = oops.pop("RIP")
    # The fixture oopses in its init, which ran after kallsyms was saved: the
    # kernel log says where that function lies.
    where = re.search(r"dereferencing NULL in ([0-9a-f]{16})", first.text)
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
        descriptors = trailer.read_trailer(raw)
    except RigError as error:
        raise RigError(f"the dump has no trailer of the dump boot's memory map: {error}") from None
    held = [ram_changes.Region(descriptor.start, descriptor.end, trailer.TYPE_NAMES[descriptor.type])
            for descriptor in descriptors if descriptor.type in trailer.FIRMWARE_HELD]
    ranges = [(int(section["Base"], 16), int(section["Size"], 16), int(section["Offset"], 16))
              for section in info["Sections"] if section["Type"] == 1]
    pages = ram_changes.changed_pages(reference, raw, ranges)
    report = ram_changes.report(pages, crashed_map, reservations, held)
    lines = [f"the dump boot's firmware held {sum(r.end - r.start for r in held) / MIB:.1f} MiB in "
             f"{len(held)} ranges (the trailer's {len(descriptors)} descriptors); reservations: "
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


def prepare(context, command_line):
    work, cache = context.work, context.cache(KERNEL_CACHE)
    tree = unpack_package(context.option("package_dir"), work)
    vmlinuz, modules = fetch_kernel(cache, MODULES)
    release = kernel_release(vmlinuz)
    hook = build_module(cache, release)
    fixture = build_module(cache, release, os.path.join(GUEST_FILES, "panic_fixture"))
    initrd = os.path.join(work, "initrd.img")
    build_initramfs(initrd, os.path.join(GUEST_FILES, "crash_init.sh"), modules, {
        "/usr/bin/rawdump": os.path.join(tree, "usr/bin/rawdump"),
        "/usr/bin/efibootmgr": host_program("efibootmgr"),
        "/usr/bin/makedumpfile": host_program("makedumpfile"),
    }, {
        "/lib/offline-dump/offline_dump_panic.ko": hook,
        "/lib/offline-dump/panic_fixture.ko": fixture,
    })
    files = linux_esp_files(work, vmlinuz, initrd, command_line)
    files["/EFI/offline_dump/offline_dump.efi"] = os.path.join(tree, "usr/lib/offline-dump/offline_dump.efi")
    disk = make_disk(os.path.join(work, "disk.img"), files, DUMP_PARTITION)
    save = make_fat_disk(os.path.join(work, "save.img"), SAVE_DISK)
    return disk, save, vmlinuz


def crash_test(context, crash_with, reservations=True, vmcore_tools=False):
    """A crash by crash_with, the memmap= reservations or not, the dump then
    read by crash, drgn and makedumpfile or not."""
    work, rawdump = context.work, context.option("rawdump")
    command_line = f"{COMMAND_LINE} crash_with={crash_with}"
    if reservations:
        command_line += f" {RESERVATIONS}"
    print(f"kernel command line: {command_line}")
    phases = Phases()
    disk, save, vmlinuz = prepare(context, command_line)
    debug = DebugVmlinux(context.cache(DEBUG_CACHE), vmlinuz) if vmcore_tools else None
    phases.done("prepare (package, kernel, modules, initramfs, disks)")
    cycle = CrashCycle(work, disk, save)
    boots = cycle.run(phases)
    first, after = check_boots(boots, cycle.panics, crash_with)
    saved = read_fat_disk(save, os.path.join(work, "saved"))
    folder, dump = check_collected(saved, crash_with)
    lines, info = check_registers(cycle.raw, rawdump, first, saved, crash_with)
    print("\n".join(lines))
    # On the console, a terminal, collect and makedumpfile also drew their progress.
    print("\n".join(line for line in after.output("collect").strip().splitlines()
                    if not re.search(r"\d%\)|\d %\]", line)))
    print(f"raw image {int(info['Header']['DumpSize'], 16)} bytes, "
          f"{os.path.basename(dump)} {os.path.getsize(dump)} bytes")
    phases.done("collected dump and registers checked")
    check_changes(cycle.reference, cycle.raw, info, saved, judged=reservations)
    phases.done("changed pages measured")
    if debug:
        check_vmcore_tools(cycle.raw, rawdump, saved, debug, work)
        phases.done("crash, drgn and makedumpfile on the dump")


scenario(functools.partial(crash_test, crash_with="sysrq", vmcore_tools=True), name="linux_crash_sysrq",
         needs=("package",))
scenario(functools.partial(crash_test, crash_with="oops"), name="linux_crash_oops", needs=("package",))
scenario(functools.partial(crash_test, crash_with="sysrq", reservations=False),
         name="linux_crash_sysrq_no_reservations", needs=("package",))
