"""How many emulated machines may run at once: TCG gives each vCPU a host
thread, so a machine wants about two CPUs, and a suite started with more
tests in parallel than the host has CPUs (ctest --parallel 15 on two) would
otherwise run every machine at a fraction of its speed and into its limits.
The slots are lock files in the folder OFFLINE_DUMP_QEMU_SLOTS names (the
build sets it for its tests); without it, as in a run by hand, nobody waits."""

import fcntl
import os
import sys
import time

CPUS_PER_MACHINE = 2


def usable_cpus():
    """The CPUs this process may run on, within its cgroup's CPU quota."""
    cpus = len(os.sched_getaffinity(0))
    try:
        with open("/sys/fs/cgroup/cpu.max") as limit:
            quota, period = limit.read().split()
        if quota != "max":
            cpus = min(cpus, max(1, int(quota) // int(period)))
    except (OSError, ValueError):
        pass
    return cpus


def slot_count():
    return max(1, usable_cpus() // CPUS_PER_MACHINE)


_held = None


def hold_machine_slot():
    """Waits for a free slot and keeps it until this process ends."""
    global _held
    folder = os.environ.get("OFFLINE_DUMP_QEMU_SLOTS")
    if _held is not None or not folder:
        return
    os.makedirs(folder, exist_ok=True)
    started = time.monotonic()
    while True:
        for number in range(slot_count()):
            slot = open(os.path.join(folder, f"slot{number}"), "w")
            try:
                fcntl.flock(slot, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                slot.close()
                continue
            _held = slot
            waited = time.monotonic() - started
            if waited >= 1:
                print(f"waited {waited:.0f} s for one of {slot_count()} machine slots", file=sys.stderr)
            return
        time.sleep(0.2)
