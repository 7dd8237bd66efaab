#!/usr/bin/env python3
"""The crash cycle of offline_dump.efi in OVMF under QEMU, one scenario per
run: python3 scenarios.py NAME --efi-dir DIR --checker PATH [--keep DIR].

Each boot is one QEMU run. Boot A: the harness leaves what a crashed OS would
and installs the probe and the driver as Driver#### options, then resets.
Boot B: the boot manager loads both; at ready-to-boot the driver dumps and
resets before any boot option runs. Boot C: the harness reports the driver's
record and whether the crash context is still there."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_rig import DATA_TYPE, MIB, Machine, RigError, make_disk, strip_console  # noqa: E402

MESSAGE = "Performing Crash Dump..."
CONTEXT_RECORDS = 3


def expect(condition, what):
    if not condition:
        raise RigError(what)


def record(boot, who):
    match = re.search(rf"^{who}: record Version=(\d+) CrashContextPresent=(\d+) DumpCapable=(\d+)",
                      boot.debug, re.MULTILINE)
    expect(match, f"{who} saw no driver record in the configuration table")
    return tuple(int(field) for field in match.groups())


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

    def boot(self, machine, label, command):
        boot = machine.boot(command)
        print(f"boot {label} ({command}): {boot.seconds:.1f} s, "
              f"{'hung (timeout)' if boot.hung() else f'exit {boot.exit_code}'}")
        for line in boot.debug.splitlines():
            if line.startswith(("harness:", "probe:")):
                print(f"  {line}")
        if MESSAGE in boot.serial:
            print(f"  console: {MESSAGE}")
        expect(not boot.hung(), f"boot {label} hung (QEMU ended by timeout after {boot.seconds:.0f} s)")
        return boot

    def setup_boot(self, machine, capability="1"):
        boot = self.boot(machine, "A", f"setup capability={capability} records={CONTEXT_RECORDS}")
        expect("harness: setup done" in boot.debug, "boot A: the harness did not finish its setup")
        return boot

    def crash_boot(self, machine, dump_expected):
        """Boot B: the driver handles the crash and resets at ready-to-boot."""
        boot = self.boot(machine, "B", "report")
        expect("probe: loaded" in boot.debug, "boot B: the boot manager did not load the Driver#### probe")
        expect(record(boot, "probe") == (1, 1, 1),
               f"boot B: record (Version, CrashContextPresent, DumpCapable) is {record(boot, 'probe')}, "
               "not (1, 1, 1)")
        expect(not harness_ran(boot), "boot B: the boot option ran, so the driver did not reset at ready-to-boot")
        expect(boot.exit_code == 0, f"boot B: QEMU exit {boot.exit_code}")
        count = boot.serial.count(MESSAGE)
        expect(count == (1 if dump_expected else 0),
               f"boot B: the console shows '{MESSAGE}' {count} times, {1 if dump_expected else 0} expected")
        return boot

    def after_boot(self, machine):
        """Boot C: the context is gone and the boot reaches the boot option."""
        boot = self.boot(machine, "C", "report")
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
        self.checker("check", "--os-data", "--context-records", str(CONTEXT_RECORDS), *pages,
                     "--memory-bytes", str(int(mapped.group(1), 16)), *extra)

    # The scenarios.

    def crash_cycle(self):
        self.disk(576 * MIB)
        machine = Machine(self.work, self.disk_image)
        self.setup_boot(machine)
        crash = self.crash_boot(machine, dump_expected=True)
        self.check_complete(crash)
        dumped = self.disk_image.digest_of_second()
        self.after_boot(machine)
        expect(self.disk_image.digest_of_second() == dumped, "boot C changed the image of boot B")

    def capability_00(self):
        self.disk(64 * MIB)
        self.checker("write-older")
        before = self.disk_image.digest_of_second()
        machine = Machine(self.work, self.disk_image)
        self.setup_boot(machine, capability="0")
        self.crash_boot(machine, dump_expected=False)
        expect(self.disk_image.digest_of_second() == before, "the dump partition changed without permission")
        self.after_boot(machine)

    def no_dump_partition(self):
        self.disk(16 * MIB, second_type=DATA_TYPE)
        before = self.disk_image.digest_of_second()
        machine = Machine(self.work, self.disk_image)
        self.setup_boot(machine)
        self.crash_boot(machine, dump_expected=False)
        expect(self.disk_image.digest_of_second() == before, "a partition of another type was written")
        self.after_boot(machine)

    def small_partition(self):
        self.disk(64 * MIB)
        self.checker("write-older")
        self.checker("show")  # the older image is valid before the boot
        machine = Machine(self.work, self.disk_image)
        self.setup_boot(machine)
        self.crash_boot(machine, dump_expected=True)
        self.checker("no-header")
        self.after_boot(machine)

    def big_guest(self):
        self.disk(2112 * MIB)
        machine = Machine(self.work, self.disk_image, memory="2G")
        self.setup_boot(machine)
        crash = self.crash_boot(machine, dump_expected=True)
        self.check_complete(crash, "--range-larger-than", str(1 << 30))

    def ahci(self):
        self.disk(576 * MIB)
        machine = Machine(self.work, self.disk_image, disk_device="ahci")
        self.setup_boot(machine)
        crash = self.crash_boot(machine, dump_expected=True)
        expect(0 in self.probe_pages(crash), "the probe could not take page 0, so its bytes are not knowable")
        self.check_complete(crash, "--first-range-at-zero")


SCENARIOS = ["crash_cycle", "capability_00", "no_dump_partition", "small_partition", "big_guest", "ahci"]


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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=names)
    parser.add_argument("--efi-dir", required=True, help="the EFI build folder (offline_dump.efi)")
    parser.add_argument("--checker", required=True, help="the qemu_dump_check program")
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
