"""Disks that misbehave below the firmware, for the fault scenarios: blkdebug
error rules below the disk, a trace of what the controller asked of the block
layer, a power cut (the QEMU process killed) at a chosen point of a boot, and
a first disk whose GPT the firmware refuses (disk.make_refused_gpt_disk)."""

import dataclasses
import json
import os
import re
import signal
import subprocess
import time

from rig.disk import SECTOR
from rig.errors import RigError
from rig.machine import Boot, Machine, disk_device_arguments, strip_console

# Every write that a device asked of the block layer, whatever the disk's
# controller (the flash holding the variables shows up too, at offsets below
# its 528 KiB), and the NVMe controller's own writes, flushes and failures,
# in the order they were issued.
TRACE_EVENTS = ("blk_co_pwritev", "pci_nvme_write", "pci_nvme_flush_ns", "pci_nvme_err_aio")
EIO = 5


@dataclasses.dataclass
class WriteError:
    """A write error at one byte offset of the disk image: it clears after
    one failed write, or it never clears."""

    offset: int
    once: bool

    def rule(self):
        return {"event": "write_aio", "iotype": "write", "sector": self.offset // SECTOR, "errno": EIO,
                "once": self.once}


@dataclasses.dataclass
class Write:
    offset: int  # bytes from the start of the disk image
    size: int

    def covers(self, offset):
        return self.offset <= offset < self.offset + self.size


def disk_writes(trace):
    """The writes that the devices issued, in order."""
    return [Write(int(offset), int(size))
            for offset, size in re.findall(r"\bblk_co_pwritev .* offset (\d+) bytes (\d+)", trace)]


@dataclasses.dataclass
class NvmeCommand:
    kind: str  # "write" or "flush"
    lba: int = 0
    blocks: int = 0


def nvme_commands(trace):
    """The NVMe writes and flushes, in the order the controller took them."""
    commands = []
    for line in trace.splitlines():
        write = re.search(r"pci_nvme_write cid \d+ .*\bnlb (\d+) count \d+ lba (0x[0-9a-f]+)", line)
        if write:
            commands.append(NvmeCommand("write", int(write.group(2), 16), int(write.group(1))))
        elif re.search(r"\bpci_nvme_flush_ns\b", line):
            commands.append(NvmeCommand("flush"))
    return commands


def nvme_failed_writes(trace):
    return len(re.findall(r"pci_nvme_err_aio .*Input/output error", trace))


class FaultyMachine(Machine):
    """A machine whose disk lies on QEMU's blkdebug driver, with the given
    write errors, and whose every QEMU process leaves a trace of the disk
    requests."""

    def __init__(self, work, disk, errors=(), **kwargs):
        super().__init__(work, disk, **kwargs)
        self.errors = list(errors)
        self.processes = 0
        self.trace_log = None

    def disk_arguments(self):
        blkdebug = {"driver": "blkdebug", "image": {"driver": "file", "filename": self.disk.path}}
        if self.errors:
            blkdebug["inject-error"] = [error.rule() for error in self.errors]
        node = {"driver": "raw", "node-name": "disk0", "cache": {"no-flush": True}, "file": blkdebug}
        return ["-blockdev", json.dumps(node), *disk_device_arguments(self.disk_device, "disk0")]

    def qemu(self, harness_command, serial, debug, reboot=False):
        self.processes += 1
        self.trace_log = os.path.join(self.work, f"qemu{self.processes}.trace.log")
        tracing = ["-D", self.trace_log]
        for event in TRACE_EVENTS:
            tracing += ["-trace", event]
        return super().qemu(harness_command, serial, debug, reboot) + tracing

    def trace(self):
        """The trace of the latest QEMU process, all its boots."""
        with open(self.trace_log, encoding="utf-8", errors="replace") as trace:
            return trace.read()

    def boot_until_cut(self, harness_command, cut_when, poll_seconds=0.02):
        """One boot whose power is cut (QEMU killed outright: nothing flushed,
        nothing shut down) as soon as cut_when(trace so far) holds. Returns
        the boot, and whether the cut came before the boot ended by itself."""
        self.boots += 1
        command = self.qemu(harness_command, f"file:{self.log('serial')}", f"file:{self.log('debug')}")
        started = time.monotonic()
        with open(self.log("qemu"), "wb") as messages:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=messages, stderr=messages)
        cut = False
        try:
            while process.poll() is None:
                if time.monotonic() - started > self.boot_timeout:
                    raise RigError(f"the boot to be cut ran {self.boot_timeout} s without reaching its point")
                if os.path.exists(self.trace_log) and cut_when(self.trace()):
                    process.send_signal(signal.SIGKILL)
                    cut = True
                    break
                time.sleep(poll_seconds)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
        with open(self.log("serial"), "rb") as serial, open(self.log("debug"), "rb") as debug:
            return Boot(process.returncode, strip_console(serial.read()), debug.read().decode("utf-8", "replace"),
                        time.monotonic() - started, "power cut" if cut else "exit"), cut


class ForeignDiskMachine(Machine):
    """A machine with the refused disk first in PCI order, so its handle
    comes first in the firmware's list, and the boot disk after it, first in
    the boot order: a boot manager that tried the refused disk first went
    on to its own shell after the dump's reset."""

    def __init__(self, work, disk, foreign_path, **kwargs):
        super().__init__(work, disk, **kwargs)
        self.foreign_path = foreign_path

    def disk_arguments(self):
        return ["-drive", f"if=none,id=foreign,format=raw,cache=unsafe,file={self.foreign_path}",
                *disk_device_arguments(self.disk_device, "foreign"),
                "-drive", f"if=none,id=disk0,format=raw,cache=unsafe,file={self.disk.path}",
                *disk_device_arguments(self.disk_device, "disk0", bootindex=0)]
