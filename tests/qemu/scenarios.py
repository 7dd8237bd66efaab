#!/usr/bin/env python3
"""The crash cycle of offline_dump.efi in OVMF under QEMU, one scenario per
run: python3 scenarios.py NAME --efi-dir DIR --checker PATH --rawdump PATH
[--keep DIR]; --list names them all.

The boots of a cycle are one machine, a single QEMU process kept through the
guest's resets, so the crashed boot's memory is still there when the next
boot dumps it. Boot A: the harness leaves what a crashed OS would and
installs the probe and the driver as Driver#### options, then resets. Boot B:
the boot manager loads both; at ready-to-boot the driver dumps and resets
before any boot option runs. Boot C: the harness reports the driver's record
and whether the crash context is still there, and powers off."""

import argparse
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_rig import DATA_TYPE, MIB, Machine, RigError, make_disk, run, strip_console  # noqa: E402

MESSAGE = "Performing Crash Dump..."
CONTEXT_RECORDS = 3
CRASHED_CPUS = 2
# The shortest watchdog: a dump of 2 GiB takes about 3 s here under TCG.
WATCHDOG_SECONDS = 1


def expect(condition, what):
    if not condition:
        raise RigError(what)


def record(boot, who):
    match = re.search(rf"^{who}: record Version=(\d+) CrashContextPresent=(\d+) DumpCapable=(\d+)",
                      boot.debug, re.MULTILINE)
    expect(match, f"{who} saw no driver record in the configuration table")
    return tuple(int(field) for field in match.groups())


@dataclasses.dataclass
class CrashedState:
    code: int  # where the capture routine ran from
    pages: list  # pages of known words: the data page and each processor's stack
    cpus: list  # per processor, register name -> value, as the harness captured them


def crashed_state(boot):
    """What the harness, as the crashed OS, left in boot A."""
    code = re.search(r"^harness: crashed code at (0x[0-9a-f]+)", boot.debug, re.MULTILINE)
    expect(code, "boot A: the harness reported no capture routine")
    pages = [int(page, 16) for page in re.findall(r"^harness: crashed page (0x[0-9a-f]+)", boot.debug,
                                                  re.MULTILINE)]
    cpus = []
    for index, fields in re.findall(r"^harness: cpu (\d+) (.*)$", boot.debug, re.MULTILINE):
        expect(int(index) == len(cpus), f"boot A: processor {index} reported out of order")
        cpus.append({name: int(value, 16) for name, value in re.findall(r"(\S+)=(0x[0-9a-f]+)", fields)})
    return CrashedState(int(code.group(1), 16), pages, cpus)


def harness_ran(boot):
    return "harness: boot option runs" in boot.debug


class Scenario:
    def __init__(self, args, work):
        self.args = args
        self.work = work

    def efi_files(self):
        efi, tests = self.args.efi_dir, os.path.join(self.args.efi_dir, "tests", "qemu", "efi")
        return {
            "/EFI/BOOT/BOOTX64.EFI": os.path.join(tests, "qemu_harness.efi"),
            "/EFI/offline_dump/probe.efi": os.path.join(tests, "qemu_probe.efi"),
            "/EFI/offline_dump/offline_dump.efi": os.path.join(efi, "offline_dump.efi"),
        }

    def disk(self, second_size, **kwargs):
        self.disk_image = make_disk(os.path.join(self.work, "disk.img"), self.efi_files(), second_size,
                                    **kwargs)
        # Where partition 2 lies, for whoever looks at a kept disk afterwards.
        with open(os.path.join(self.work, "partition2"), "w") as where:
            where.write(f"{self.disk_image.second_start} {self.disk_image.second_size}\n")
        return self.disk_image

    def checker(self, *arguments, must_pass=True):
        disk = self.disk_image
        command = [self.args.checker, arguments[0], "--disk", disk.path, "--start", str(disk.second_start),
                   "--size", str(disk.second_size), *arguments[1:]]
        result = subprocess.run(command, capture_output=True, text=True)
        print(result.stdout, end="")
        if must_pass and result.returncode != 0:
            raise RigError(result.stderr.strip())
        return result

    def cycle(self, machine, setup, boots=3):
        """Boots A, B and, when boots is 3, C of one machine; the harness's
        steps are setup, then report."""
        ended = machine.run(f"{setup}; report", boots)
        self.show_boots("ABC", ended)
        expect(len(ended) == boots, f"the machine powered off after {len(ended)} boots, {boots} expected")
        return ended

    def show_boots(self, labels, ended):
        """What each boot reported; fails when one hung."""
        for label, boot in zip(labels, ended):
            print(f"boot {label}: {boot.seconds:.1f} s, ended by {boot.ended_by}")
            for line in boot.debug.splitlines():
                if line.startswith(("harness:", "probe:")):
                    print(f"  {line}")
            if MESSAGE in boot.serial:
                print(f"  console: {MESSAGE}")
        for label, boot in zip(labels, ended):
            expect(not boot.hung(), f"boot {label} hung (QEMU ended by timeout after {boot.seconds:.0f} s)")

    def setup_boot(self, boot):
        expect("harness: setup done" in boot.debug, "boot A: the harness did not finish its setup")
        return boot

    def crash_boot(self, boot, dump_expected):
        """Boot B: the driver handles the crash and resets at ready-to-boot."""
        expect("probe: loaded" in boot.debug, "boot B: the boot manager did not load the Driver#### probe")
        expect(record(boot, "probe") == (1, 1, 1),
               f"boot B: record (Version, CrashContextPresent, DumpCapable) is {record(boot, 'probe')}, "
               "not (1, 1, 1)")
        expect(not harness_ran(boot), "boot B: the boot option ran, so the driver did not reset at ready-to-boot")
        expect(boot.ended_by == "reset", f"boot B ended by {boot.ended_by}, not by a reset")
        count = boot.serial.count(MESSAGE)
        expect(count == (1 if dump_expected else 0),
               f"boot B: the console shows '{MESSAGE}' {count} times, {1 if dump_expected else 0} expected")
        return boot

    def after_boot(self, boot):
        """Boot C: the context is gone and the boot reaches the boot option."""
        expect(harness_ran(boot), "boot C: the boot option did not run")
        expect(MESSAGE not in boot.serial, "boot C: a second dump started")
        expect(record(boot, "harness") == (1, 0, 1),
               f"boot C: record is {record(boot, 'harness')}, not (1, 0, 1)")
        expect("harness: context absent" in boot.debug, "boot C: OfflineCpuContext was not deleted")
        return boot

    def probe_pages(self, boot):
        pages = [int(address, 16) for address in re.findall(r"^probe: page (0x[0-9a-f]+) filled", boot.debug,
                                                            re.MULTILINE)]
        expect(pages, "the probe filled no page")
        return pages

    def check_complete(self, boot, *extra):
        pages = [argument for page in self.probe_pages(boot) for argument in ("--page", hex(page))]
        mapped = re.search(r"^probe: memory map .* dumpable bytes (0x[0-9a-f]+)", boot.debug, re.MULTILINE)
        expect(mapped, "the probe did not report the memory map")
        # Every complete dump here has room for its trailer after it.
        self.checker("check", "--os-data", "--trailer", *pages,
                     "--memory-bytes", str(int(mapped.group(1), 16)), *extra)

    # The scenarios.

    def crash_cycle(self):
        self.disk(576 * MIB)
        machine = Machine(self.work, self.disk_image, cpus=CRASHED_CPUS)
        setup, crash, after = self.cycle(machine, "setup capability=1 context=cpus")
        self.setup_boot(setup)
        self.crash_boot(crash, dump_expected=True)
        self.after_boot(after)
        crashed = crashed_state(setup)
        expect(len(crashed.cpus) == CRASHED_CPUS,
               f"boot A captured {len(crashed.cpus)} processors, {CRASHED_CPUS} expected")
        crashed_pages = [argument for page in crashed.pages for argument in ("--page", hex(page))]
        self.check_complete(crash, "--context-count", str(CRASHED_CPUS), *crashed_pages)
        self.check_registers_in_gdb(crashed)

    def check_registers_in_gdb(self, crashed):
        """The dump as gdb sees it after rawdump to-elf: one thread per
        processor holding the registers the harness captured, and at each
        RIP the capture routine's code, read from the dumped memory."""
        core = os.path.join(self.work, "dump.core")
        run([self.args.rawdump, "to-elf", self.disk_image.path, core])
        try:
            for thread, captured in enumerate(crashed.cpus, start=1):
                names = [name for name in captured if not name.startswith("xmm0.")]
                expressions = [f"${name}" for name in names] + ["$xmm0.uint128"]
                printed = run(["gdb", "-nx", "-batch", "-ex", f"core-file {core}", "-ex", f"thread {thread}",
                               *[argument for e in expressions for argument in ("-ex", f"p/x {e}")],
                               "-ex", "x/3i $pc"])
                values = [int(value, 16) for value in re.findall(r"^\$\d+ = (0x[0-9a-f]+)$", printed, re.MULTILINE)]
                expect(len(values) == len(expressions), f"gdb printed {len(values)} of {len(expressions)} "
                       f"registers of thread {thread}:\n{printed}")
                expected = [captured[name] for name in names] + [captured["xmm0.hi"] << 64 | captured["xmm0.lo"]]
                for expression, got, want in zip(expressions, values, expected):
                    expect(got == want, f"gdb thread {thread}: {expression} is {got:#x}, the harness captured {want:#x}")
                # The capture routine stores RIP right after taking it.
                expect(re.search(rf"=> {captured['rip']:#x}:\s+mov\s+%rax,0xf8\(%rcx\)", printed),
                       f"gdb thread {thread}: no capture routine at RIP in the dump:\n{printed}")
                print(f"gdb: thread {thread} holds the {len(expressions)} registers that CPU {thread - 1} had")
        finally:
            if os.path.exists(core):
                os.remove(core)

    def capability_00(self):
        self.disk(64 * MIB)
        self.checker("write-older")
        before = self.disk_image.digest_of_second()
        machine = Machine(self.work, self.disk_image)
        setup, crash, after = self.cycle(machine, f"setup capability=0 records={CONTEXT_RECORDS}")
        self.setup_boot(setup)
        self.crash_boot(crash, dump_expected=False)
        self.after_boot(after)
        expect(self.disk_image.digest_of_second() == before, "the dump partition changed without permission")

    def no_dump_partition(self):
        self.disk(16 * MIB, second_type=DATA_TYPE)
        before = self.disk_image.digest_of_second()
        machine = Machine(self.work, self.disk_image)
        setup, crash, after = self.cycle(machine, f"setup capability=1 records={CONTEXT_RECORDS}")
        self.setup_boot(setup)
        self.crash_boot(crash, dump_expected=False)
        self.after_boot(after)
        expect(self.disk_image.digest_of_second() == before, "a partition of another type was written")

    def small_partition(self):
        self.disk(64 * MIB)
        self.checker("write-older")
        self.checker("show")  # the older image is valid before the boot
        machine = Machine(self.work, self.disk_image)
        setup, crash, after = self.cycle(machine, f"setup capability=1 records={CONTEXT_RECORDS}")
        self.setup_boot(setup)
        self.crash_boot(crash, dump_expected=True)
        self.after_boot(after)
        too_small = re.search(r"Dump partition too small: the dump needs (\d+) bytes \((\d+) with its memory map\), "
                              r"the partition holds (\d+)\. No dump written\.", crash.serial)
        expect(too_small, "boot B: the console does not say that the partition is too small")
        needed, with_map, holds = (int(size) for size in too_small.groups())
        print(f"  console: the dump needs {needed} bytes ({with_map} with its map), the partition holds {holds}")
        expect(holds == self.disk_image.second_size, f"the console names {holds} bytes, the partition holds "
               f"{self.disk_image.second_size}")
        expect(needed > holds and with_map > needed, "the sizes on the console do not say why nothing was written")
        self.checker("no-header")

    def big_guest(self):
        self.disk(2112 * MIB)
        machine = Machine(self.work, self.disk_image, memory="2G")
        setup, crash = self.cycle(machine, f"setup capability=1 records={CONTEXT_RECORDS}", boots=2)
        self.setup_boot(setup)
        self.crash_boot(crash, dump_expected=True)
        self.check_complete(crash, "--context-records", str(CONTEXT_RECORDS), "--range-larger-than",
                            str(1 << 30))

    def ahci(self):
        self.disk(576 * MIB)
        machine = Machine(self.work, self.disk_image, disk_device="ahci")
        setup, crash = self.cycle(machine, f"setup capability=1 records={CONTEXT_RECORDS}", boots=2)
        self.setup_boot(setup)
        self.crash_boot(crash, dump_expected=True)
        expect(0 in self.probe_pages(crash), "the probe could not take page 0, so its bytes are not knowable")
        self.check_complete(crash, "--context-records", str(CONTEXT_RECORDS), "--first-range-at-zero")


    def complete_cycle(self, machine, setup):
        """Boots A, B and C with a complete dump in B."""
        setup_boot, crash, after = self.cycle(machine, setup)
        self.setup_boot(setup_boot)
        self.crash_boot(crash, dump_expected=True)
        self.after_boot(after)
        self.check_complete(crash, "--context-records", str(CONTEXT_RECORDS))
        return crash

    def watchdog(self):
        """A boot manager that arms its watchdog before signalling
        ready-to-boot (the probe does, at a higher TPL than the driver's):
        the dump outlasts it and is still whole."""
        self.disk(2112 * MIB)
        machine = Machine(self.work, self.disk_image, memory="2G", watchdog=WATCHDOG_SECONDS)
        crash = self.complete_cycle(machine, f"setup capability=1 records={CONTEXT_RECORDS}")
        expect(f"probe: watchdog armed for {WATCHDOG_SECONDS} s, status 0x0" in crash.debug,
               "boot B: the probe did not arm the watchdog")

    def context_nv_bs(self):
        """A context left without runtime access, which firmware refuses to
        delete with attributes other than its own: one dump, then a normal boot."""
        self.disk(576 * MIB)
        machine = Machine(self.work, self.disk_image)
        self.complete_cycle(machine, f"setup capability=1 records={CONTEXT_RECORDS} attributes=3")

    def disk_4kn(self):
        """A virtio disk of 4096-byte logical blocks."""
        self.disk(576 * MIB, sector=4096)
        machine = Machine(self.work, self.disk_image, sector=4096)
        self.complete_cycle(machine, f"setup capability=1 records={CONTEXT_RECORDS}")


SCENARIOS = ["crash_cycle", "capability_00", "no_dump_partition", "small_partition", "big_guest", "ahci",
             "watchdog", "context_nv_bs", "disk_4kn"]


def print_logs(work, tail_lines=40):
    """The end of every boot's logs, since the work folder goes away."""
    for name in sorted(os.listdir(work)):
        if name.endswith(".log"):
            with open(os.path.join(work, name), "rb") as log:
                lines = strip_console(log.read()).splitlines()[-tail_lines:]
            print(f"--- {name} (last {len(lines)} lines)", file=sys.stderr)
            for line in lines:
                print(f"    {line}", file=sys.stderr)


def main(scenario_class=Scenario, names=SCENARIOS):
    # The build makes one test per name printed here.
    if sys.argv[1:] == ["--list"]:
        print(";".join(names))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=names)
    parser.add_argument("--efi-dir", required=True, help="the EFI build folder (offline_dump.efi)")
    parser.add_argument("--checker", required=True, help="the qemu_dump_check program")
    parser.add_argument("--rawdump", required=True, help="the rawdump program")
    parser.add_argument("--keep", help="leave the disk image, variable store and logs in this new folder")
    args = parser.parse_args()

    work = args.keep or tempfile.mkdtemp(prefix=f"offline_dump_{args.scenario}_")
    os.makedirs(work, exist_ok=True)
    try:
        getattr(scenario_class(args, work), args.scenario)()
    except RigError as error:
        print_logs(work)
        print(f"{args.scenario}: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{args.scenario}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
