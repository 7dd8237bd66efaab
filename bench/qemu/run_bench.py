#!/usr/bin/env python3
"""The driver's dump time in real firmware against a baseline that writes as
many bytes of memory to the same partition in large block-aligned writes.

Both are timed from the host, from their console line ("Performing Crash
Dump..." or "Baseline write...") to the reset that ends QEMU, in the same
machine (OVMF, q35, TCG, 2 GiB), runs alternating, on each disk controller
asked for (virtio-blk, NVMe, AHCI), one after the other within each run.

The disk image lives in a temporary folder (TMPDIR): on a disk-backed one the
host's writeback of each run's 2 GiB swamps the figures; point TMPDIR at a
RAM-backed file system (tmpfs) for steady ones."""

import argparse
import dataclasses
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
from qemu_rig import MIB, Machine, RigError, make_disk  # noqa: E402


def efi_files(efi_dir):
    tests = os.path.join(efi_dir, "tests", "qemu", "efi")
    return {
        "/EFI/BOOT/BOOTX64.EFI": os.path.join(tests, "qemu_harness.efi"),
        "/EFI/offline_dump/probe.efi": os.path.join(tests, "qemu_probe.efi"),
        "/EFI/offline_dump/offline_dump.efi": os.path.join(efi_dir, "offline_dump.efi"),
    }


def dump_size(checker, disk):
    result = subprocess.run([checker, "show", "--disk", disk.path, "--start", str(disk.second_start),
                             "--size", str(disk.second_size)], capture_output=True, text=True)
    match = re.search(r"DumpSize (0x[0-9a-f]+)", result.stdout)
    if result.returncode != 0 or not match:
        raise RigError(f"no complete image after the dump: {result.stderr.strip()}")
    return int(match.group(1), 16)


CONTROLLERS = {"virtio": "virtio-blk", "nvme": "NVMe", "ahci": "AHCI"}


def driver_run(work, disk, memory, controller):
    machine = Machine(work, disk, memory=memory, disk_device=controller)
    setup = machine.boot("setup capability=1 records=3 probe=0")
    if "harness: setup done" not in setup.debug:
        raise RigError("setup boot did not finish")
    seconds, _, _ = machine.timed_boot("report", "Performing Crash Dump...")
    return seconds


def baseline_run(work, disk, memory, controller, byte_count):
    machine = Machine(work, disk, memory=memory, disk_device=controller)
    seconds, _, debug = machine.timed_boot(f"baseline bytes={byte_count}", "Baseline write...")
    match = re.search(r"harness: baseline wrote (\d+) bytes", debug)
    if not match:
        raise RigError("the baseline did not finish its writes")
    return seconds, int(match.group(1))


@dataclasses.dataclass
class Figures:
    driver: list = dataclasses.field(default_factory=list)
    baseline: list = dataclasses.field(default_factory=list)
    dumped: int = 0  # bytes of the driver's image
    written: int = 0  # bytes the baseline wrote

    def report(self, name):
        driver_s, baseline_s = statistics.median(self.driver), statistics.median(self.baseline)
        return (f"{name:10}  {driver_s:8.3f} s {self.dumped / MIB / driver_s:8.1f} MiB/s   "
                f"{baseline_s:8.3f} s {self.written / MIB / baseline_s:8.1f} MiB/s   {driver_s / baseline_s:6.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="a configured, built build folder")
    parser.add_argument("--runs", type=int, default=5, help="runs of each, alternating")
    parser.add_argument("--memory", default="2G")
    parser.add_argument("--disk", nargs="+", choices=list(CONTROLLERS), default=list(CONTROLLERS),
                        help="the disk controllers to measure (default: all)")
    args = parser.parse_args()
    checker = os.path.join(args.build, "tests", "qemu", "qemu_dump_check")
    guest_mib = int(args.memory.rstrip("G")) * 1024 if args.memory.endswith("G") else int(args.memory.rstrip("M"))

    print(f"{os.cpu_count()} cores, load average at the start {os.getloadavg()[0]:.1f}", flush=True)
    work = tempfile.mkdtemp(prefix="offline_dump_bench_")
    figures = {controller: Figures() for controller in args.disk}
    try:
        disk = make_disk(os.path.join(work, "disk.img"), efi_files(os.path.join(args.build, "efi")),
                         (guest_mib + 64) * MIB)
        # The first writes into a sparse disk image are slower (the host
        # allocates its blocks): one untimed pass fills the partition first.
        # The first dump after it was slower too (about 0.31 s against 0.21 s
        # on virtio-blk, every time), so one untimed dump follows.
        baseline_run(os.path.join(work, "warm-up"), disk, args.memory, args.disk[0], guest_mib * MIB)
        driver_run(os.path.join(work, "warm-up-driver"), disk, args.memory, args.disk[0])
        for run in range(args.runs):
            for controller, measured in figures.items():
                where = os.path.join(work, f"{controller}{run}")
                measured.driver.append(driver_run(f"{where}-driver", disk, args.memory, controller))
                measured.dumped = dump_size(checker, disk)
                seconds, measured.written = baseline_run(f"{where}-baseline", disk, args.memory, controller,
                                                         measured.dumped)
                measured.baseline.append(seconds)
                print(f"run {run + 1} {CONTROLLERS[controller]:10}: driver {measured.driver[-1]:.3f} s, "
                      f"baseline {measured.baseline[-1]:.3f} s", flush=True)
    except RigError as error:
        print(f"bench: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"guest {args.memory}, TCG; medians of {args.runs} alternating runs; "
          f"load average at the end {os.getloadavg()[0]:.1f}")
    print(f"{'controller':10}  {'driver':>24}   {'baseline':>24}   ratio driver/baseline (goal <= 1.03)")
    for controller, measured in figures.items():
        print(measured.report(CONTROLLERS[controller]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
