#!/usr/bin/env python3
"""The driver's dump time in real firmware against a baseline that writes as
many bytes of memory to the same partition in large writes, twice: from the
offset where the driver's image puts its first section's data, 56 + 64 x
SectionCount (never block-aligned), so that each write starts where the
driver's does: the ratio the goal is judged on; and block-aligned from offset
0, the device's raw limit.

All three are timed from the host, from their console line ("Performing Crash
Dump..." or "Baseline write...") to the reset that ends QEMU, in the same
machine (OVMF, q35, TCG, 4 GiB: twice the writes of a 2 GiB guest, against
the same fixed cost of the reset), runs alternating, on each disk controller
asked for (virtio-blk, NVMe, AHCI), one after the other within each run.

Each run's driver time is divided by the baseline time of the same run, so
that a machine slowing down between runs moves both; the goal is judged on
the median of those ratios and its distribution-free confidence interval
(order statistics of the ratios, at least 90 %): met when the whole interval
lies at or below 1.03, missed when it lies above, and otherwise not resolved
by this many runs, which the summary says.

The disk image lives in a temporary folder (TMPDIR): on a disk-backed one the
host's writeback of each run's 2 GiB swamps the figures; point TMPDIR at a
RAM-backed file system (tmpfs) for steady ones."""

import argparse
import dataclasses
import math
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


def dump_layout(checker, disk):
    """The driver's image size and where its first section's data begins."""
    result = subprocess.run([checker, "show", "--disk", disk.path, "--start", str(disk.second_start),
                             "--size", str(disk.second_size)], capture_output=True, text=True)
    match = re.search(r"DumpSize (0x[0-9a-f]+) .* (\d+) sections", result.stdout)
    if result.returncode != 0 or not match:
        raise RigError(f"no complete image after the dump: {result.stderr.strip()}")
    # The header, then one 64-byte record per section (each dumped descriptor
    # and the context), then the data.
    return int(match.group(1), 16), 56 + 64 * int(match.group(2))


CONTROLLERS = {"virtio": "virtio-blk", "nvme": "NVMe", "ahci": "AHCI"}
GOAL = 1.03


CONFIDENCE = 0.90


def median_interval(values):
    """The median's confidence interval from the order statistics: the k-th
    smallest and largest values, k the largest whose binomial coverage is at
    least CONFIDENCE; None when even the whole range covers less (under 5
    values)."""
    ordered = sorted(values)
    n = len(ordered)
    chosen = None
    for k in range(1, (n + 1) // 2 + 1):
        outside = 2 * sum(math.comb(n, i) for i in range(k)) / 2 ** n
        if 1 - outside >= CONFIDENCE:
            chosen = k
    return None if chosen is None else (ordered[chosen - 1], ordered[n - chosen])


def spread(values):
    """(max - min) / median, in percent."""
    return 100 * (max(values) - min(values)) / statistics.median(values)


def verdict(interval):
    if interval is None:
        return "too few runs"
    low, high = interval
    if high <= GOAL:
        return "met"
    if low > GOAL:
        return "missed"
    return "not resolved"


def driver_run(work, disk, memory, controller):
    machine = Machine(work, disk, memory=memory, disk_device=controller)
    setup = machine.boot("setup capability=1 records=3 probe=0")
    if "harness: setup done" not in setup.debug:
        raise RigError("setup boot did not finish")
    seconds, _, _ = machine.timed_boot("report", "Performing Crash Dump...")
    return seconds


def baseline_run(work, disk, memory, controller, byte_count, offset=0):
    machine = Machine(work, disk, memory=memory, disk_device=controller)
    seconds, _, debug = machine.timed_boot(f"baseline bytes={byte_count} at={offset}", "Baseline write...")
    match = re.search(r"harness: baseline wrote (\d+) bytes from offset (\d+), ranges (\d+)", debug)
    if not match or int(match.group(2)) != offset:
        raise RigError("the baseline did not finish its writes")
    return seconds, int(match.group(1)), int(match.group(3))


@dataclasses.dataclass
class Figures:
    driver: list = dataclasses.field(default_factory=list)
    at_image: list = dataclasses.field(default_factory=list)  # the baseline from the image's data offset
    aligned: list = dataclasses.field(default_factory=list)  # the baseline from offset 0
    dumped: int = 0  # bytes of the driver's image
    data_offset: int = 0  # where its first section's data begins
    written_at_image: int = 0  # bytes each baseline wrote (page 0 is left out)
    written_aligned: int = 0
    other_maps: int = 0  # runs whose baseline map had another number of ranges than the image

    def report(self, name):
        driver_s = statistics.median(self.driver)
        at_image_s, aligned_s = statistics.median(self.at_image), statistics.median(self.aligned)
        ratios = [driver / baseline for driver, baseline in zip(self.driver, self.at_image)]
        aligned_ratios = [driver / baseline for driver, baseline in zip(self.driver, self.aligned)]
        interval = median_interval(ratios)
        shown = "[  -  ,   -  ]" if interval is None else f"[{interval[0]:.3f}, {interval[1]:.3f}]"
        return (f"{name:10}  {driver_s:7.3f} s ±{spread(self.driver):4.1f}% "
                f"{self.dumped / MIB / driver_s:7.1f} MiB/s  "
                f"{at_image_s:7.3f} s ±{spread(self.at_image):4.1f}% "
                f"{self.written_at_image / MIB / at_image_s:7.1f} MiB/s "
                f"{statistics.median(ratios):6.3f} {shown} {verdict(interval):12}  "
                f"{aligned_s:7.3f} s {self.written_aligned / MIB / aligned_s:7.1f} MiB/s "
                f"{statistics.median(aligned_ratios):6.3f}  {self.data_offset:6}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="a configured, built build folder")
    parser.add_argument("--runs", type=int, default=9, help="runs of each, alternating")
    parser.add_argument("--memory", default="4G")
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
                measured.dumped, measured.data_offset = dump_layout(checker, disk)
                # The same partition bytes as the image's section data: from
                # its first data byte to the image's end.
                seconds, measured.written_at_image, ranges = baseline_run(
                    f"{where}-at-image", disk, args.memory, controller,
                    measured.dumped - measured.data_offset, measured.data_offset)
                measured.at_image.append(seconds)
                # Another boot's map: every write still starts as far into a
                # block as the driver's, but with as many ranges as the image
                # each byte lands where the image has it.
                if 56 + 64 * (ranges + 1) != measured.data_offset:
                    measured.other_maps += 1
                seconds, measured.written_aligned, _ = baseline_run(f"{where}-aligned", disk, args.memory,
                                                                    controller, measured.dumped)
                measured.aligned.append(seconds)
                print(f"run {run + 1} {CONTROLLERS[controller]:10}: driver {measured.driver[-1]:.3f} s, "
                      f"baseline at the image's offsets {measured.at_image[-1]:.3f} s "
                      f"({ranges} ranges), block-aligned {measured.aligned[-1]:.3f} s", flush=True)
    except RigError as error:
        print(f"bench: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"guest {args.memory}, TCG; medians of {args.runs} alternating runs, ±: (max - min) / median; "
          f"load average at the end {os.getloadavg()[0]:.1f}")
    print(f"ratio = driver / baseline of the same run: median [its interval of at least {CONFIDENCE:.0%}]; "
          f"the goal (<= {GOAL}) is judged on the baseline at the image's offsets")
    print(f"{'controller':10}  {'driver':>31}  {'baseline at image offsets, ratio, goal':>65}  "
          f"{'block-aligned, ratio':>29}  {'data offset':>6}")
    for controller, measured in figures.items():
        print(measured.report(CONTROLLERS[controller]))
    for controller, measured in figures.items():
        if measured.other_maps:
            print(f"{CONTROLLERS[controller]}: in {measured.other_maps} of {args.runs} runs the baseline's memory "
                  f"map had another number of ranges than the image ({(measured.data_offset - 56) // 64 - 1}): "
                  f"the same start offset and the same offsets within a block, other range boundaries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
