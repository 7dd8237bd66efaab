"""The crash cycle of offline_dump.efi in OVMF under QEMU (rig.cycle): the
harness as the crashed OS, the driver's dump at ready-to-boot, the boot
after it; on disks and machines of several shapes."""

import os
import re

from rig.cycle import CONTEXT_RECORDS, SETUP, Cycle, pages_arguments
from rig.disk import DATA_TYPE, MIB
from rig.errors import expect, run
from rig.machine import Machine
from rig.registry import scenario

CRASHED_CPUS = 2
# The shortest watchdog: a dump of 2 GiB takes about 3 s here under TCG.
WATCHDOG_SECONDS = 1


@scenario
def crash_cycle(context):
    """Two crashed processors: the dump holds both with the registers the
    harness captured, and its pages."""
    cycle = Cycle(context)
    cycle.disk(576 * MIB)
    setup, crash, after = cycle.cycle(cycle.machine(cpus=CRASHED_CPUS), "setup capability=1 context=cpus")
    cycle.setup_boot(setup)
    cycle.crash_boot(crash, dump_expected=True)
    cycle.after_boot(after)
    crashed = setup.efi.crashed
    expect(crashed.code is not None, "boot A: the harness reported no capture routine")
    expect(len(crashed.cpus) == CRASHED_CPUS,
           f"boot A captured {len(crashed.cpus)} processors, {CRASHED_CPUS} expected")
    cycle.check_complete(crash, "--context-count", str(CRASHED_CPUS), *pages_arguments(crashed.pages))
    check_registers_in_gdb(cycle, crashed)


def check_registers_in_gdb(cycle, crashed):
    """The dump as gdb sees it after rawdump to-elf: one thread per
    processor holding the registers the harness captured, and at each
    RIP the capture routine's code, read from the dumped memory."""
    core = os.path.join(cycle.work, "dump.core")
    run([cycle.context.option("rawdump"), "to-elf", cycle.disk_image.path, core])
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


@scenario
def capability_00(context):
    """Dumps not allowed: the partition stays as it was."""
    cycle = Cycle(context)
    cycle.disk(64 * MIB)
    cycle.checker("write-older")
    before = cycle.disk_image.digest_of_second()
    setup, crash, after = cycle.cycle(cycle.machine(), f"setup capability=0 records={CONTEXT_RECORDS}")
    cycle.setup_boot(setup)
    cycle.crash_boot(crash, dump_expected=False)
    cycle.after_boot(after)
    expect(cycle.disk_image.digest_of_second() == before, "the dump partition changed without permission")


@scenario
def no_dump_partition(context):
    cycle = Cycle(context)
    cycle.disk(16 * MIB, second_type=DATA_TYPE)
    before = cycle.disk_image.digest_of_second()
    setup, crash, after = cycle.cycle(cycle.machine())
    cycle.setup_boot(setup)
    cycle.crash_boot(crash, dump_expected=False)
    cycle.after_boot(after)
    expect(cycle.disk_image.digest_of_second() == before, "a partition of another type was written")


@scenario
def small_partition(context):
    """A partition too small for the dump: the console says how much it
    needs, and the older image is cleared. Grown to that, the partition
    takes the next crash's dump whole."""
    cycle = Cycle(context)
    cycle.disk(64 * MIB)
    cycle.checker("write-older")
    cycle.checker("show")  # the older image is valid before the boot
    setup, crash, after = cycle.cycle(cycle.machine())
    cycle.setup_boot(setup)
    cycle.crash_boot(crash, dump_expected=True)
    cycle.after_boot(after)
    too_small = crash.efi.too_small
    expect(too_small, "boot B: the console does not say that the partition is too small")
    print(f"  console: the dump needs {too_small.needed} bytes ({too_small.with_map} with its map), "
          f"the partition holds {too_small.holds}")
    expect(too_small.holds == cycle.disk_image.second_size, f"the console names {too_small.holds} bytes, the "
           f"partition holds {cycle.disk_image.second_size}")
    expect(too_small.needed > too_small.holds and too_small.with_map > too_small.needed,
           "the sizes on the console do not say why nothing was written")
    cycle.checker("no-header")
    # A MiB more than the console's figure: the next boot's memory map may
    # hold a few more descriptors.
    grown = (too_small.with_map + MIB - 1) // MIB * MIB + MIB
    cycle.disk_image.resize_second(grown)
    cycle.note_partition()
    print(f"partition 2 grown to {grown} bytes")
    cycle.complete_cycle(Machine(os.path.join(cycle.work, "grown"), cycle.disk_image))


@scenario
def big_guest(context):
    cycle = Cycle(context)
    cycle.disk(2112 * MIB)
    setup, crash = cycle.cycle(cycle.machine(memory="2G"), boots=2)
    cycle.setup_boot(setup)
    cycle.crash_boot(crash, dump_expected=True)
    cycle.check_complete(crash, "--context-records", str(CONTEXT_RECORDS), "--range-larger-than", str(1 << 30))


@scenario
def ahci(context):
    cycle = Cycle(context)
    cycle.disk(576 * MIB)
    setup, crash = cycle.cycle(cycle.machine(disk_device="ahci"), boots=2)
    cycle.setup_boot(setup)
    cycle.crash_boot(crash, dump_expected=True)
    expect(0 in cycle.probe_pages(crash), "the probe could not take page 0, so its bytes are not knowable")
    cycle.check_complete(crash, "--context-records", str(CONTEXT_RECORDS), "--first-range-at-zero")


@scenario
def watchdog(context):
    """A boot manager that arms its watchdog before signalling
    ready-to-boot (the probe does, at a higher TPL than the driver's):
    the dump outlasts it and is still whole."""
    cycle = Cycle(context)
    cycle.disk(2112 * MIB)
    crash = cycle.complete_cycle(cycle.machine(memory="2G", watchdog=WATCHDOG_SECONDS))
    armed = crash.efi.watchdog
    expect(armed and (armed.seconds, armed.status) == (WATCHDOG_SECONDS, 0),
           f"boot B: the probe did not arm the watchdog for {WATCHDOG_SECONDS} s: {armed}")


@scenario
def context_nv_bs(context):
    """A context left without runtime access, which firmware refuses to
    delete with attributes other than its own: one dump, then a normal boot."""
    cycle = Cycle(context)
    cycle.disk(576 * MIB)
    cycle.complete_cycle(cycle.machine(), f"{SETUP} attributes=3")


@scenario
def disk_4kn(context):
    """A virtio disk of 4096-byte logical blocks."""
    cycle = Cycle(context)
    cycle.disk(576 * MIB, sector=4096)
    cycle.complete_cycle(cycle.machine(sector=4096))
