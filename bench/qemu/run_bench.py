#!/usr/bin/env python3
"""The driver's dump time in real firmware against a baseline that writes as
many bytes of memory to the same partition in large block-aligned writes.

Both are timed from the host, from their console line ("Performing Crash
Dump..." or "Baseline write...") to the reset that ends QEMU, in the same
machine (OVMF, q35, TCG, virtio-blk, 2 GiB), runs alternating.

The disk image lives in a temporary folder (TMPDIR): on a disk-backed one the
host's writeback of each run's 2 GiB swamps the figures; point TMPDIR at a
RAM-backed file system (tmpfs) for steady ones."""

import argparse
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


def driver_run(work, disk, memory):
    machine = Machine(work, disk, memory=memory)
    setup = machine.boot("setup capability=1 records=3 probe=0")
    if "harness: setup done" not in setup.debug:
        raise RigError("setup boot did not finish")
    seconds, _, _ = machine.timed_boot("report", "Performing Crash Dump...")
    return seconds


def baseline_run(work, disk, memory, byte_count):
    machine = Machine(work, disk, memory=memory)
    seconds, _, debug = machine.timed_boot(f"baseline bytes={byte_count}", "Baseline write...")
    match = re.search(r"harness: baseline wrote (\d+) bytes", debug)
    if not match:
        raise RigError("the baseline did not finish its writes")
    return seconds, int(match.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="a configured, built build folder")
    parser.add_argument("--runs", type=int, default=5, help="runs of each, alternating")
    parser.add_argument("--memory", default="2G")
    args = parser.parse_args()
    checker = os.path.join(args.build, "tests", "qemu", "qemu_dump_check")
    guest_mib = int(args.memory.rstrip("G")) * 1024 if args.memory.endswith("G") else int(args.memory.rstrip("M"))

    work = tempfile.mkdtemp(prefix="offline_dump_bench_")
    try:
        disk = make_disk(os.path.join(work, "disk.img"), efi_files(os.path.join(args.build, "efi")),
                         (guest_mib + 64) * MIB)
        # The first writes into a sparse disk image are slower (the host
        # allocates its blocks): one untimed pass fills the partition first.
        baseline_run(os.path.join(work, "warm-up"), disk, args.memory, guest_mib * MIB)
        driver, baseline, byte_count, written = [], [], None, None
        for run in range(args.runs):
            driver.append(driver_run(os.path.join(work, f"driver{run}"), disk, args.memory))
            byte_count = dump_size(checker, disk)
            seconds, written = baseline_run(os.path.join(work, f"baseline{run}"), disk, args.memory, byte_count)
            baseline.append(seconds)
            print(f"run {run + 1}: driver {driver[-1]:.3f} s, baseline {baseline[-1]:.3f} s", flush=True)
    except RigError as error:
        print(f"bench: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)

    driver_s, baseline_s = statistics.median(driver), statistics.median(baseline)
    print(f"guest {args.memory}, virtio-blk, TCG; medians of {args.runs} alternating runs")
    print(f"driver:   {byte_count / MIB:8.1f} MiB in {driver_s:.3f} s = {byte_count / MIB / driver_s:8.1f} MiB/s")
    print(f"baseline: {written / MIB:8.1f} MiB in {baseline_s:.3f} s = {written / MIB / baseline_s:8.1f} MiB/s")
    print(f"ratio driver/baseline: {driver_s / baseline_s:.3f} (goal <= 1.05)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
