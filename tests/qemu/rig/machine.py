"""Runs of OVMF under QEMU with a log per boot: either one machine kept
through its resets (its RAM survives them, as on a warm reset), or one QEMU
run per boot where a scenario needs a fresh machine."""

import dataclasses
import functools
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time

from rig import efi_log
from rig.disk import SECTOR
from rig.errors import RigError
from rig.slots import hold_machine_slot

OVMF_DIR = "/usr/share/OVMF"

ANSI_ESCAPE = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][0-9A-Za-z]")


@dataclasses.dataclass
class Boot:
    exit_code: int  # 124 when the boot hung and QEMU was ended by the timeout
    serial: str
    debug: str
    seconds: float
    ended_by: str = "exit"  # in a machine kept through resets: "reset", "power-off" or "timeout"

    def hung(self):
        return self.exit_code == 124

    @functools.cached_property
    def efi(self):
        """What the EFI side said in this boot: the harness's and the probe's
        debug-port lines and the driver's console messages, as records."""
        return efi_log.parse(self.debug, self.serial)


def strip_console(raw):
    return ANSI_ESCAPE.sub(b"", raw).replace(b"\r", b"").decode("utf-8", "replace")


def disk_device_arguments(kind, drive, bootindex=None, sector=SECTOR):
    """The guest's controller for a drive: virtio, ahci or nvme, with logical
    blocks of sector bytes."""
    device = {
        "virtio": f"virtio-blk-pci,drive={drive}",
        "ahci": f"ide-hd,drive={drive},bus=ide.0",
        "nvme": f"nvme,drive={drive},serial={drive}",
    }[kind]
    if sector != SECTOR:
        device += f",logical_block_size={sector},physical_block_size={sector}"
    return ["-device", device if bootindex is None else f"{device},bootindex={bootindex}"]


class Machine:
    """One emulated machine: its own copy of the variable store, its disk,
    and a folder for the logs of each boot."""

    def __init__(self, work, disk, memory="512M", disk_device="virtio", boot_timeout=180, cpus=1, sector=SECTOR,
                 watchdog=None):
        # Boot limits count from here on, once the machine has CPUs of its own.
        hold_machine_slot()
        self.work = work
        self.cpus = cpus
        self.disk = disk
        self.memory = memory
        self.disk_device = disk_device
        self.boot_timeout = boot_timeout
        self.sector = sector
        # Seconds of the watchdog that the probe arms at ready-to-boot, ahead of the driver.
        self.watchdog = watchdog
        os.makedirs(work, exist_ok=True)
        self.vars = os.path.join(work, "OVMF_VARS.fd")
        shutil.copyfile(os.path.join(OVMF_DIR, "OVMF_VARS_4M.fd"), self.vars)
        self.boots = 0

    def disk_arguments(self):
        """The disk's drive and device; subclasses put other block layers below it."""
        return [
            # Nothing here needs the disk image to survive a host crash: no flushes.
            "-drive", f"if=none,id=disk0,format=raw,cache=unsafe,file={self.disk.path}",
            *disk_device_arguments(self.disk_device, "disk0", sector=self.sector),
        ]

    def qemu(self, harness_command, serial, debug, reboot=False):
        """QEMU's command line; without reboot, a guest reset ends QEMU."""
        return [
            "qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", self.memory,
            "-smp", str(self.cpus), "-nodefaults", "-display", "none",
            *([] if reboot else ["-no-reboot"]),
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_DIR}/OVMF_CODE_4M.fd",
            "-drive", f"if=pflash,format=raw,unit=1,file={self.vars}",
            "-serial", serial,
            "-debugcon", debug, "-global", "isa-debugcon.iobase=0x402",
            *self.disk_arguments(),
            "-fw_cfg", f"name=opt/offline_dump/command,string={harness_command}",
            *([] if self.watchdog is None else ["-fw_cfg", f"name=opt/offline_dump/watchdog,string={self.watchdog}"]),
        ]

    def command(self, harness_command, serial):
        """One boot's QEMU, ended by the boot's reset or by the timeout."""
        return ["timeout", str(self.boot_timeout),
                *self.qemu(harness_command, serial, f"file:{self.log('debug')}")]

    def log(self, kind):
        return os.path.join(self.work, f"boot{self.boots}.{kind}.log")

    def boot(self, harness_command):
        """One boot, ended by a reset, a power-off or the timeout."""
        self.boots += 1
        started = time.monotonic()
        result = subprocess.run(self.command(harness_command, f"file:{self.log('serial')}"),
                                capture_output=True, text=True)
        seconds = time.monotonic() - started
        if result.returncode not in (0, 124):
            raise RigError(f"qemu failed ({result.returncode}): {result.stderr.strip()}")
        with open(self.log("serial"), "rb") as serial, open(self.log("debug"), "rb") as debug:
            return Boot(result.returncode, strip_console(serial.read()),
                        debug.read().decode("utf-8", "replace"), seconds)

    def run(self, harness_command, boots):
        """Up to boots boots of one QEMU process, which keeps RAM across the
        guest's resets; ends after the last one's reset (QMP quit), at a
        power-off or at a boot's timeout. Returns the boots that ended."""
        running = RunningMachine(self, harness_command)
        try:
            ended = []
            while len(ended) < boots:
                ended.append(running.next_boot())
                if ended[-1].ended_by != "reset":
                    break
            return ended
        finally:
            running.stop()

    def timed_boot(self, harness_command, marker):
        """One boot with the serial stream read live: seconds from the line
        holding marker to QEMU's exit, and the whole boot."""
        self.boots += 1
        started = time.monotonic()
        process = subprocess.Popen(self.command(harness_command, "stdio"), stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        seen = None
        window = b""
        while True:
            chunk = process.stdout.read1(65536)
            if not chunk:
                break
            window = (window + chunk)[-4096:]
            if seen is None and marker.encode() in ANSI_ESCAPE.sub(b"", window):
                seen = time.monotonic()
        code = process.wait()
        ended = time.monotonic()
        if code != 0:
            raise RigError(f"timed boot ended with {code}")
        if seen is None:
            raise RigError(f"'{marker}' never appeared on the console")
        with open(self.log("debug"), "rb") as debug:
            debug_text = debug.read().decode("utf-8", "replace")
        return ended - seen, ended - started, debug_text


CLOSED = object()


class RunningMachine:
    """One QEMU process through the guest's resets, followed over QMP: each
    RESET event ends a boot, and each boot gets its own logs (bootN.*.log),
    cut from the process's logs where the event came."""

    def __init__(self, machine, harness_command):
        self.machine = machine
        self.first_boot = machine.boots + 1
        self.process_logs = {kind: os.path.join(machine.work, f"machine{self.first_boot}.{kind}.log")
                             for kind in ("serial", "debug")}
        self.stderr_path = os.path.join(machine.work, f"machine{self.first_boot}.qemu-stderr.log")
        command = machine.qemu(harness_command, f"file:{self.process_logs['serial']}",
                               f"file:{self.process_logs['debug']}", reboot=True)
        # Unix socket paths are short: the socket lives in a folder of its own.
        self.socket_dir = tempfile.mkdtemp(prefix="qmp_")
        path = os.path.join(self.socket_dir, "qmp")
        # QEMU waits for the QMP client before the guest starts, so no event is missed.
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                command + ["-qmp", f"unix:{path},server=on,wait=on"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        self.qmp = self._connect(path)
        self.buffer = b""
        self.events = []
        self._command("qmp_capabilities")
        self.cut = {kind: 0 for kind in self.process_logs}
        self.started = time.monotonic()

    def _connect(self, path):
        deadline = time.monotonic() + 30
        while True:
            try:
                client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                client.connect(path)
                return client
            except (FileNotFoundError, ConnectionRefusedError):
                client.close()
                if self.process.poll() is None and time.monotonic() <= deadline:
                    time.sleep(0.05)
                    continue
                if self.process.poll() is None:
                    self.process.kill()
                self.process.wait()
                shutil.rmtree(self.socket_dir, ignore_errors=True)
                raise RigError(f"qemu did not start: {self.qemu_errors()}")

    def qemu_errors(self):
        with open(self.stderr_path, "rb") as stderr:
            return stderr.read().decode("utf-8", "replace").strip()

    def _message(self, deadline):
        """The next QMP message, events kept while a command waited first;
        None when the deadline has passed, CLOSED when QEMU has closed the socket."""
        return self.events.pop(0) if self.events else self._read_message(deadline)

    def _read_message(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.qmp], [], [], left)[0]:
                return None
            chunk = self.qmp.recv(65536)
            if not chunk:
                return CLOSED
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def _command(self, name, arguments=None, timeout=30):
        request = {"execute": name, **({"arguments": arguments} if arguments else {})}
        self.qmp.sendall(json.dumps(request).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while (message := self._read_message(deadline)) not in (None, CLOSED):
            if "return" in message or "error" in message:
                return message
            # An event that came before the answer waits for next_boot.
            self.events.append(message)
        return None

    def command(self, name, arguments=None, timeout=30):
        """A QMP command's answer; RigError when QEMU refuses it or says nothing."""
        answer = self._command(name, arguments, timeout)
        if answer is None or "error" in answer:
            raise RigError(f"QMP {name} failed: {answer}")
        return answer["return"]

    def next_boot(self, on_event=None):
        """Waits for the running boot to end and returns it with its logs;
        on_event(self, message) sees every other event on the way (a guest's
        panic, for one), with QMP commands at its disposal."""
        self.machine.boots += 1
        deadline = self.started + self.machine.boot_timeout
        ended_by = "timeout"
        while (message := self._message(deadline)) is not None:
            if message is CLOSED:
                self.process.wait(timeout=30)
                raise RigError(f"qemu ended ({self.process.returncode}) without a power-off: "
                               f"{self.qemu_errors()}")
            event = message.get("event")
            if event == "RESET":
                ended_by = "reset"
                break
            if event == "SHUTDOWN":
                ended_by = "power-off"
                break
            if event and on_event:
                on_event(self, message)
        if ended_by == "power-off":
            self.process.wait(timeout=30)
        elif ended_by == "timeout":
            self.process.kill()
            self.process.wait()
        now = time.monotonic()
        seconds, self.started = now - self.started, now
        texts = {}
        for kind, path in self.process_logs.items():
            with open(path, "rb") as whole:
                whole.seek(self.cut[kind])
                raw = whole.read()
            self.cut[kind] += len(raw)
            with open(self.machine.log(kind), "wb") as part:
                part.write(raw)
            texts[kind] = raw
        return Boot(124 if ended_by == "timeout" else 0, strip_console(texts["serial"]),
                    texts["debug"].decode("utf-8", "replace"), seconds, ended_by)

    def stop(self):
        """Ends QEMU with QMP quit, or by its PID when it does not answer."""
        if self.process.poll() is None:
            try:
                self._command("quit")
                self.process.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.qmp.close()
        for kind, path in self.process_logs.items():
            # What no boot took (a run cut short by an error) stays for the reader.
            if os.path.getsize(path) == self.cut[kind]:
                os.remove(path)
        # A failure has said what QEMU wrote; otherwise it is only its QMP notice.
        os.remove(self.stderr_path)
        shutil.rmtree(self.socket_dir, ignore_errors=True)
