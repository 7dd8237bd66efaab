"""The crash cycle (rig.cycle) with the disk misbehaving below the
firmware, from QEMU itself: blkdebug write errors at a chosen sector, a power
cut (QEMU killed) in the middle of the dump, a refused GPT on another disk;
QEMU's trace of the disk requests shows what the devices saw."""

import functools
import os
import re

from rig.cycle import CONTEXT_RECORDS, SETUP, Cycle
from rig.disk import DATA_TYPE, DUMP_GUID, MIB, SECTOR, make_refused_gpt_disk
from rig.errors import expect
from rig.faults import FaultyMachine, ForeignDiskMachine, WriteError, disk_writes, nvme_commands, nvme_failed_writes
from rig.registry import scenario

# Where the write errors sit: range data, well inside the dump of a 512 MiB guest.
ERROR_AT = 200 * MIB
# Recognisable bytes laid where the error sits, which a dump must overwrite.
MARKER = b"bytes laid before the dump, over which it must write. " * 73


def marker_still_at(disk, offset):
    return disk.read(offset, len(MARKER)) == MARKER


def writes_covering(disk, machine, partition_offset):
    at = disk.second_start + partition_offset
    return [write for write in disk_writes(machine.trace()) if write.covers(at)]


def header_written_after(disk, machine, partition_offset):
    """Whether a write reached the header's sector after the first write
    that reached partition_offset."""
    writes = disk_writes(machine.trace())
    first = next((index for index, write in enumerate(writes) if write.covers(disk.second_start + partition_offset)),
                 None)
    expect(first is not None, f"no write reached {partition_offset // MIB} MiB into the partition")
    return any(write.covers(disk.second_start) for write in writes[first:])


def write_error(context, controller, once):
    """A write error at ERROR_AT: once, the driver writes again and the
    image is whole; always, no header is written after it."""
    cycle = Cycle(context)
    disk = cycle.disk(576 * MIB)
    cycle.checker("write-older")
    disk.write(ERROR_AT, MARKER)
    error = WriteError(disk.second_start + ERROR_AT, once)
    machine = FaultyMachine(cycle.work, disk, errors=[error], disk_device=controller)
    setup, crash, after = cycle.cycle(machine)
    cycle.setup_boot(setup)
    cycle.crash_boot(crash, dump_expected=True)
    cycle.after_boot(after)
    tries = writes_covering(disk, machine, ERROR_AT)
    print(f"  writes over the faulty sector: {', '.join(f'{write.size} bytes' for write in tries)}")
    expect(len(tries) >= 2, f"{len(tries)} writes reached the faulty sector: the failed one was not retried")
    if once:
        cycle.check_complete(crash, "--context-records", str(CONTEXT_RECORDS))
        expect(not marker_still_at(disk, ERROR_AT), "the image is whole, yet the failed write's bytes are missing")
    else:
        cycle.checker("no-header")
        expect(not header_written_after(disk, machine, ERROR_AT), "a header was written after the error")


# None always on AHCI: OVMF's AHCI driver tries a failed command five times
# and then goes on as if it had succeeded, so the driver never learns of the
# error and its image verifies with the faulty sector's bytes missing.
for controller, once in (("virtio", True), ("nvme", True), ("ahci", True), ("virtio", False), ("nvme", False)):
    scenario(functools.partial(write_error, controller=controller, once=once),
             name=f"fault_write_error_{'once' if once else 'always'}_{controller}")


@scenario
def fault_power_loss(context):
    """The power goes while the dump is under way: the image never
    verifies, and the next boot, with the context still there, dumps
    again, whole. A power cut ends the QEMU process, so each side of it
    is a machine of its own."""
    cycle = Cycle(context)
    disk = cycle.disk(576 * MIB)
    cycle.checker("write-older")
    # NVMe, whose firmware driver writes in small commands: the trace shows the dump's progress finely.
    machine = FaultyMachine(cycle.work, disk, disk_device="nvme")
    cycle.show_boots("A", [cycle.setup_boot(machine.boot(SETUP))])

    def written(trace):
        # Counted in bytes: the firmware's Disk I/O writes a run's unaligned last block before the rest.
        return sum(write.size for write in disk_writes(trace) if write.offset >= disk.second_start)

    cut_boot, cut = machine.boot_until_cut("report", lambda trace: written(trace) >= 128 * MIB)
    print(f"boot B: power cut after {cut_boot.seconds:.1f} s, {written(machine.trace()) // MIB} MiB written")
    expect(cut, "the boot ended by itself before the dump reached 128 MiB")
    expect(cut_boot.efi.dumps_started, "the dump had not begun when the power went")
    expect(not header_written_after(disk, machine, 64 * MIB), "the header was written before the power went")
    cycle.checker("no-header")
    crash, after = machine.run("report", 2)
    cycle.show_boots(["B again", "C"], [crash, after])
    cycle.crash_boot(crash, dump_expected=True)
    cycle.after_boot(after)
    cycle.check_complete(crash, "--context-records", str(CONTEXT_RECORDS))


@scenario
def fault_flush_order(context):
    """What the NVMe controller was told, in order: the older header
    cleared and an older trailer at the image's end erased, then a flush,
    before any data; every record and data block and the trailer, then a
    flush, before the header; the header, then a flush."""
    cycle = Cycle(context)
    disk = cycle.disk(576 * MIB)
    machine = FaultyMachine(cycle.work, disk, disk_device="nvme")
    # Two boots, so that the trace ends with the crash boot's reset.
    setup, crash = cycle.cycle(machine, boots=2)
    cycle.setup_boot(setup)
    cycle.crash_boot(crash, dump_expected=True)
    cycle.check_complete(crash, "--context-records", str(CONTEXT_RECORDS))
    first = disk.second_start // SECTOR
    last = first + disk.second_size // SECTOR
    commands = [command for command in nvme_commands(machine.trace())
                if command.kind == "flush" or first <= command.lba < last]
    writes = [index for index, command in enumerate(commands) if command.kind == "write"]
    expect(writes, "the trace shows no write to the dump partition")
    shape = " ".join("F" if command.kind == "flush" else
                     f"W{command.lba - first}+{command.blocks}" for command in commands[writes[0]:])
    print(f"  NVMe commands from the first write on: {shape[:120]} ... {shape[-120:]}")
    dump = commands[writes[0]:]
    header = (dump[0].lba, dump[0].blocks)
    expect(header == (first, 1), f"the dump's first write is {header}, not the header block cleared")
    dump_size = int(re.search(r"DumpSize (0x[0-9a-f]+)", cycle.checker("show").stdout).group(1), 16)
    trailer = first + dump_size // SECTOR
    expect(dump[1].kind == "write" and dump[1].lba == trailer,
           f"the dump's second write is not the erasure of an older trailer at block {trailer}")
    expect(dump[2].kind == "flush", "no flush after clearing the older header, before the first record")
    expect(any(command.kind == "write" and command.lba == trailer for command in dump[3:-3]),
           "no trailer written before the flush ahead of the header")
    expect(len(dump) >= 6, f"only {len(dump)} commands in the dump")
    tail = [command.kind for command in dump[-4:]]
    expect(tail == ["write", "flush", "write", "flush"],
           f"the dump ends with {tail}, not: the last data, a flush, the header, a flush")
    expect((dump[-2].lba, dump[-2].blocks) == (first, 1), "the dump's last write is not the header block")
    expect(nvme_failed_writes(machine.trace()) == 0, "a write failed")


@scenario
def fault_foreign_guid_disk(context):
    """A first disk whose GPT the firmware refuses, with a dump-type
    entry that carries the unique GUID of the boot disk's Linux
    partition: that partition must stay as it was."""
    cycle = Cycle(context)
    disk = cycle.disk(64 * MIB, second_type=DATA_TYPE)  # the second partition's unique GUID is DUMP_GUID
    disk.write(0, MARKER)
    before = disk.digest_of_second()
    foreign = make_refused_gpt_disk(os.path.join(cycle.work, "foreign.img"), DUMP_GUID)
    setup, crash, after = cycle.cycle(ForeignDiskMachine(cycle.work, disk, foreign))
    cycle.setup_boot(setup)
    expect(disk.digest_of_second() == before, "the boot disk's Linux partition was written")
    cycle.crash_boot(crash, dump_expected=False)
    cycle.after_boot(after)
