#!/usr/bin/env python3
"""The driver's dump time in real firmware against a baseline that writes as
many bytes of memory to the same partition in large writes: from the offset
where the driver's image puts its first section's data, 56 + 64 x
SectionCount (never block-aligned), so that each write starts where the
driver's does: the ratio the goal is judged on; with --aligned also
block-aligned from offset 0, the device's raw limit.

Each is timed from the host, from its console line ("Performing Crash
Dump..." or "Baseline write...") to the reset that ends QEMU (OVMF, q35,
TCG). Within a run the driver and the baseline run at once, in machines of
their own, each on a disk of its own (the disks trade places from run to
run), started so that their dumps begin together: measured one after the
other, a run's ratio varied by 15 % (standard deviation over 31 runs on
NVMe), at once by 6.6 %, since the host's slow and fast spells then fall on
both. The controllers asked for (virtio-blk, NVMe, AHCI) take
turns within each run. The driver's machines boot from one armed variable
store, copied before each run, so that a run costs no setup boot.

The guest's 2800 MiB all lie below 4 GiB (q35 moves RAM above 4 GiB from
2816 MiB on): OVMF copies every DMA buffer above 4 GiB through a bounce
buffer below it, and under TCG that copy took 5 to 8 s of otherwise
identical 8 to 10 s dumps of a 4 GiB guest on NVMe, noise that hid the
writes being compared.

Each run's driver time is divided by the baseline time of the same run, so
that a machine slowing down between runs moves both; the goal is judged on
the median of those ratios and its distribution-free confidence interval
(order statistics of the ratios, at least 90 %): met when the whole interval
lies at or below 1.03, missed when it lies above, and otherwise not resolved
by this many runs, which the summary says.

The disk image lives in a temporary folder (TMPDIR): on a disk-backed one the
host's writeback of each run's writes swamps the figures; point TMPDIR at a
RAM-backed file system (tmpfs) for steady ones."""

import argparse
import concurrent.futures
import dataclasses
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
from rig import efi_log  # noqa: E402
from rig.cycle import efi_files  # noqa: E402
from rig.disk import MIB, make_disk  # noqa: E402
from rig.errors import RigError  # noqa: E402
from rig.machine import Machine  # noqa: E402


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


def arm(work, disk, memory, controller):
    """A variable store that loads the driver and asks it for a dump."""
    machine = Machine(work, disk, memory=memory, disk_device=controller)
    setup = machine.boot("setup capability=1 records=3 probe=0")
    if not setup.efi.setup_done:
        raise RigError("setup boot did not finish")
    return machine.vars


def driver_run(work, disk, memory, controller, armed_vars):
    machine = Machine(work, disk, memory=memory, disk_device=controller)
    shutil.copyfile(armed_vars, machine.vars)
    # The dump zeroes the header before it writes anything else: a complete
    # image after this boot is this dump's.
    seconds, whole, _ = machine.timed_boot("report", efi_log.DUMP_MESSAGE)
    return seconds, whole - seconds


def baseline_run(work, disk, memory, controller, byte_count, offset=0):
    machine = Machine(work, disk, memory=memory, disk_device=controller)
    seconds, whole, debug = machine.timed_boot(f"baseline bytes={byte_count} at={offset}", efi_log.BASELINE_MESSAGE)
    wrote = efi_log.parse(debug).baseline
    if not wrote or wrote.offset != offset:
        raise RigError("the baseline did not finish its writes")
    return seconds, whole - seconds, wrote.written, wrote.ranges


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
    other_layouts: int = 0  # runs whose dump differed from the one before in size or data offset
    # Seconds from each role's start to its console line, run by run.
    delays: dict = dataclasses.field(default_factory=lambda: {"driver": [], "at-image": [], "aligned": []})

    def report(self, name):
        driver_s, at_image_s = statistics.median(self.driver), statistics.median(self.at_image)
        ratios = [driver / baseline for driver, baseline in zip(self.driver, self.at_image)]
        interval = median_interval(ratios)
        shown = "[  -  ,   -  ]" if interval is None else f"[{interval[0]:.3f}, {interval[1]:.3f}]"
        line = (f"{name:10}  {driver_s:7.3f} s ±{spread(self.driver):4.1f}% "
                f"{self.dumped / MIB / driver_s:7.1f} MiB/s  "
                f"{at_image_s:7.3f} s ±{spread(self.at_image):4.1f}% "
                f"{self.written_at_image / MIB / at_image_s:7.1f} MiB/s "
                f"{statistics.median(ratios):6.3f} {shown} ±{spread(ratios):4.1f}% {verdict(interval):12}  "
                f"{self.data_offset:6}")
        if self.aligned:
            aligned_s = statistics.median(self.aligned)
            aligned_ratios = [driver / baseline for driver, baseline in zip(self.driver, self.aligned)]
            line += (f"  {aligned_s:7.3f} s {self.written_aligned / MIB / aligned_s:7.1f} MiB/s "
                     f"{statistics.median(aligned_ratios):6.3f}")
        return line


def guest_mib(memory):
    return int(memory[:-1]) * 1024 if memory.endswith("G") else int(memory.rstrip("M"))


def at_once(*calls, waits=None):
    """Runs each call in a thread of its own, each started waits[i] seconds
    after the first; their results in order, or the first call's error once
    all have ended."""
    waits = waits or [0] * len(calls)

    def delayed(call, wait):
        time.sleep(wait)
        return call()

    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        futures = [pool.submit(delayed, call, wait) for call, wait in zip(calls, waits)]
        return [future.result() for future in futures]


def measure(controller, run, work, disks, memory, armed_vars, checker, aligned, measured):
    """One run on one controller: the driver and the baselines in machines of
    their own, started together, each on a disk of its own, the disks
    rotated between runs."""
    where = os.path.join(work, f"{controller}{run}")
    roles = ["driver", "at-image"] + (["aligned"] if aligned else [])
    disk = {role: disks[(index + run) % len(disks)] for index, role in enumerate(roles)}
    calls = [
        lambda: driver_run(f"{where}-driver", disk["driver"], memory, controller, armed_vars),
        # The same partition bytes as the image's section data: from its
        # first data byte to the image's end, as the last dump laid it out.
        lambda: baseline_run(f"{where}-at-image", disk["at-image"], memory, controller,
                             measured.dumped - measured.data_offset, measured.data_offset),
    ]
    if aligned:
        calls.append(lambda: baseline_run(f"{where}-aligned", disk["aligned"], memory, controller,
                                          measured.dumped))
    # Each role's dump starts a while into its boot (the driver's at the
    # boot's ready-to-boot point, the baselines' once the harness runs):
    # started so that the dumps begin together, each overlaps the others'
    # writes alike, not one of them the others' boots. The lead comes from
    # the runs before this one.
    delays = [statistics.median(measured.delays[role]) if measured.delays[role] else 0 for role in roles]
    results = at_once(*calls, waits=[max(delays) - delay for delay in delays])
    for role, result in zip(roles, results):
        measured.delays[role].append(result[1])
    layout = dump_layout(checker, disk["driver"])
    if layout != (measured.dumped, measured.data_offset):
        measured.other_layouts += 1
        measured.dumped, measured.data_offset = layout
    measured.driver.append(results[0][0])
    seconds, _, measured.written_at_image, ranges = results[1]
    measured.at_image.append(seconds)
    # Another boot's map: every write still starts as far into a block as the
    # driver's, but with as many ranges as the image each byte lands where
    # the image has it.
    if 56 + 64 * (ranges + 1) != measured.data_offset:
        measured.other_maps += 1
    shown = (f"run {run + 1} {CONTROLLERS[controller]:10}: driver {measured.driver[-1]:.3f} s, "
             f"baseline at the image's offsets {seconds:.3f} s ({ranges} ranges), "
             f"ratio {measured.driver[-1] / seconds:.3f}")
    if aligned:
        seconds, _, measured.written_aligned, _ = results[2]
        measured.aligned.append(seconds)
        shown += f", block-aligned {seconds:.3f} s"
    print(shown, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="a configured, built build folder")
    parser.add_argument("--runs", type=int, default=101, help="runs on each controller, alternating")
    parser.add_argument("--memory", default="2800M", help="the guest's RAM, in M or G")
    parser.add_argument("--aligned", action="store_true",
                        help="also time the block-aligned baseline from offset 0 (a third machine per run)")
    parser.add_argument("--disk", nargs="+", choices=list(CONTROLLERS), default=list(CONTROLLERS),
                        help="the disk controllers to measure (default: all)")
    args = parser.parse_args()
    checker = os.path.join(args.build, "tests", "qemu", "qemu_dump_check")
    memory_mib = guest_mib(args.memory)

    print(f"{os.cpu_count()} cores, load average at the start {os.getloadavg()[0]:.1f}", flush=True)
    work = tempfile.mkdtemp(prefix="offline_dump_bench_")
    figures = {controller: Figures() for controller in args.disk}
    try:
        files = efi_files(os.path.join(args.build, "efi"))
        disks = [make_disk(os.path.join(work, f"disk{index}.img"), files, (memory_mib + 64) * MIB)
                 for index in range(3 if args.aligned else 2)]
        # The load option that loads the driver names its file by the
        # controller's device path (the disks' GUIDs are all the same): one
        # armed store per controller.
        armed = {controller: arm(os.path.join(work, f"{controller}-arm"), disks[0], args.memory, controller)
                 for controller in args.disk}
        # The first writes into a sparse disk image are slower (the host
        # allocates its blocks): one untimed pass fills each partition first.
        # The first dump after it was slower too (about 0.31 s against 0.21 s
        # on virtio-blk, every time), so one untimed dump follows; it also
        # lays out the image the first baselines follow.
        warm = at_once(*[lambda index=index, disk=disk: baseline_run(os.path.join(work, f"warm-up{index}"), disk,
                                                                     args.memory, args.disk[0], memory_mib * MIB)
                         for index, disk in enumerate(disks)])
        _, driver_delay = driver_run(os.path.join(work, "warm-up-driver"), disks[0], args.memory, args.disk[0],
                                     armed[args.disk[0]])
        first = figures[args.disk[0]].delays
        first["driver"].append(driver_delay)
        first["at-image"].append(warm[0][1])
        if args.aligned:
            first["aligned"].append(warm[-1][1])
        layout = dump_layout(checker, disks[0])
        for measured in figures.values():
            measured.dumped, measured.data_offset = layout
        for run in range(args.runs):
            for controller, measured in figures.items():
                measure(controller, run, work, disks, args.memory, armed[controller], checker, args.aligned,
                        measured)
    except RigError as error:
        print(f"bench: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"guest {args.memory}, TCG; medians of {args.runs} alternating runs, ±: (max - min) / median; "
          f"load average at the end {os.getloadavg()[0]:.1f}")
    print(f"ratio = driver / baseline of the same run: median [its interval of at least {CONFIDENCE:.0%}]; "
          f"the goal (<= {GOAL}) is judged on the baseline at the image's offsets")
    print(f"{'controller':10}  {'driver':>31}  {'baseline at image offsets, ratio, goal':>73}  {'data offset':>6}"
          + (f"  {'block-aligned, ratio':>29}" if args.aligned else ""))
    for controller, measured in figures.items():
        print(measured.report(CONTROLLERS[controller]))
    for controller, measured in figures.items():
        leads = ", ".join(f"{role} {statistics.median(seen):.2f} s" for role, seen in measured.delays.items() if seen)
        print(f"{CONTROLLERS[controller]}: from each machine's start to its console line (median): {leads}")
    for controller, measured in figures.items():
        if measured.other_maps:
            print(f"{CONTROLLERS[controller]}: in {measured.other_maps} of {args.runs} runs the baseline's memory "
                  f"map had another number of ranges than the image ({(measured.data_offset - 56) // 64 - 1}): "
                  f"the same start offset and the same offsets within a block, other range boundaries")
        if measured.other_layouts:
            print(f"{CONTROLLERS[controller]}: in {measured.other_layouts} of {args.runs} runs the dump had "
                  f"another size or data offset than the one before it, which that run's baseline followed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
