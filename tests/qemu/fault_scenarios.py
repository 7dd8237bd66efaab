#!/usr/bin/env python3
"""The crash cycle of offline_dump.efi in OVMF under QEMU with the disk
misbehaving, one scenario per run: python3 fault_scenarios.py NAME
--efi-dir DIR --checker PATH --rawdump PATH [--keep DIR].

The faults come from QEMU itself, below the firmware: blkdebug write errors
at a chosen sector, a power cut (QEMU killed) in the middle of the dump, a
refused GPT on another disk; QEMU's trace of the disk requests shows what the
devices saw."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from block_faults import FaultyMachine, WriteError, disk_writes, nvme_commands, nvme_failed_writes  # noqa: E402
from foreign_disk import ForeignDiskMachine, make_refused_gpt_disk  # noqa: E402
from qemu_rig import DATA_TYPE, DUMP_GUID, MIB, SECTOR  # noqa: E402
from scenarios import CONTEXT_RECORDS, MESSAGE, Scenario, expect, main  # noqa: E402

SETUP = f"setup capability=1 records={CONTEXT_RECORDS}"
# Where the write errors sit: range data, well inside the dump of a 512 MiB guest.
ERROR_AT = 200 * MIB
# Recognisable bytes laid where the error sits, which a dump must overwrite.
MARKER = b"bytes laid before the dump, over which it must write. " * 73


class FaultScenario(Scenario):
    def lay_marker(self, offset):
        with open(self.disk_image.path, "r+b") as image:
            image.seek(self.disk_image.second_start + offset)
            image.write(MARKER)

    def marker_still_at(self, offset):
        return self.disk_image.read(offset, len(MARKER)) == MARKER

    def writes_covering(self, machine, partition_offset):
        at = self.disk_image.second_start + partition_offset
        return [write for write in disk_writes(machine.trace()) if write.covers(at)]

    def header_written_after(self, machine, partition_offset):
        """Whether a write reached the header's sector after the first write
        that reached partition_offset."""
        start = self.disk_image.second_start
        writes = disk_writes(machine.trace())
        first = next((index for index, write in enumerate(writes) if write.covers(start + partition_offset)), None)
        expect(first is not None, f"no write reached {partition_offset // MIB} MiB into the partition")
        return any(write.covers(start) for write in writes[first:])

    def write_error(self, controller, once):
        self.disk(576 * MIB)
        self.checker("write-older")
        self.lay_marker(ERROR_AT)
        error = WriteError(self.disk_image.second_start + ERROR_AT, once)
        machine = FaultyMachine(self.work, self.disk_image, errors=[error], disk_device=controller)
        setup, crash, after = self.cycle(machine, SETUP)
        self.setup_boot(setup)
        self.crash_boot(crash, dump_expected=True)
        self.after_boot(after)
        tries = self.writes_covering(machine, ERROR_AT)
        print(f"  writes over the faulty sector: {', '.join(f'{write.size} bytes' for write in tries)}")
        expect(len(tries) >= 2, f"{len(tries)} writes reached the faulty sector: the failed one was not retried")
        if once:
            self.check_complete(crash, "--context-records", str(CONTEXT_RECORDS))
            expect(not self.marker_still_at(ERROR_AT), "the image is whole, yet the failed write's bytes are missing")
        else:
            self.checker("no-header")
            expect(not self.header_written_after(machine, ERROR_AT), "a header was written after the error")

    # The scenarios.

    def write_error_once_virtio(self):
        self.write_error("virtio", once=True)

    def write_error_once_nvme(self):
        self.write_error("nvme", once=True)

    def write_error_once_ahci(self):
        self.write_error("ahci", once=True)

    # None on AHCI: OVMF's AHCI driver tries a failed command five times and
    # then goes on as if it had succeeded, so the driver never learns of the
    # error and its image verifies with the faulty sector's bytes missing.
    def write_error_always_virtio(self):
        self.write_error("virtio", once=False)

    def write_error_always_nvme(self):
        self.write_error("nvme", once=False)

    def power_loss(self):
        """The power goes while the dump is under way: the image never
        verifies, and the next boot, with the context still there, dumps
        again, whole. A power cut ends the QEMU process, so each side of it
        is a machine of its own."""
        self.disk(576 * MIB)
        self.checker("write-older")
        # NVMe, whose firmware driver writes in small commands: the trace shows the dump's progress finely.
        machine = FaultyMachine(self.work, self.disk_image, disk_device="nvme")
        self.show_boots("A", [self.setup_boot(machine.boot(SETUP))])
        start = self.disk_image.second_start

        def written(trace):
            # Counted in bytes: the firmware's Disk I/O writes a run's unaligned last block before the rest.
            return sum(write.size for write in disk_writes(trace) if write.offset >= start)

        cut_boot, cut = machine.boot_until_cut("report", lambda trace: written(trace) >= 128 * MIB)
        print(f"boot B: power cut after {cut_boot.seconds:.1f} s, {written(machine.trace()) // MIB} MiB written")
        expect(cut, "the boot ended by itself before the dump reached 128 MiB")
        expect(MESSAGE in cut_boot.serial, "the dump had not begun when the power went")
        expect(not self.header_written_after(machine, 64 * MIB), "the header was written before the power went")
        self.checker("no-header")
        crash, after = machine.run("report", 2)
        self.show_boots(["B again", "C"], [crash, after])
        self.crash_boot(crash, dump_expected=True)
        self.after_boot(after)
        self.check_complete(crash, "--context-records", str(CONTEXT_RECORDS))

    def flush_order(self):
        """What the NVMe controller was told, in order: the older header
        cleared and an older trailer at the image's end erased, then a flush,
        before any data; every record and data block and the trailer, then a
        flush, before the header; the header, then a flush."""
        self.disk(576 * MIB)
        machine = FaultyMachine(self.work, self.disk_image, disk_device="nvme")
        # Two boots, so that the trace ends with the crash boot's reset.
        setup, crash = self.cycle(machine, SETUP, boots=2)
        self.setup_boot(setup)
        self.crash_boot(crash, dump_expected=True)
        self.check_complete(crash, "--context-records", str(CONTEXT_RECORDS))
        first = self.disk_image.second_start // SECTOR
        last = first + self.disk_image.second_size // SECTOR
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
        dump_size = int(re.search(r"DumpSize (0x[0-9a-f]+)", self.checker("show").stdout).group(1), 16)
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

    def foreign_guid_disk(self):
        """A first disk whose GPT the firmware refuses, with a dump-type
        entry that carries the unique GUID of the boot disk's Linux
        partition: that partition must stay as it was."""
        self.disk(64 * MIB, second_type=DATA_TYPE)  # the second partition's unique GUID is DUMP_GUID
        self.lay_marker(0)
        before = self.disk_image.digest_of_second()
        foreign = os.path.join(self.work, "foreign.img")
        make_refused_gpt_disk(foreign, DUMP_GUID)
        machine = ForeignDiskMachine(self.work, self.disk_image, foreign)
        setup, crash, after = self.cycle(machine, SETUP)
        self.setup_boot(setup)
        expect(self.disk_image.digest_of_second() == before, "the boot disk's Linux partition was written")
        self.crash_boot(crash, dump_expected=False)
        self.after_boot(after)


SCENARIOS = [
    "write_error_once_virtio", "write_error_once_nvme", "write_error_once_ahci",
    "write_error_always_virtio", "write_error_always_nvme",
    "power_loss", "flush_order", "foreign_guid_disk",
]

if __name__ == "__main__":
    sys.exit(main(FaultScenario, SCENARIOS))
