"""The real-firmware rig: GPT disk images made without root (truncate, sgdisk,
mtools) and one-boot runs of OVMF under QEMU with their logs."""

import dataclasses
import os
import re
import shutil
import subprocess
import time

OVMF_DIR = "/usr/share/OVMF"
SECTOR = 512
MIB = 1 << 20

ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
DUMP_TYPE = "66C9B323-F7FC-48B6-BF96-6F32E335A428"
DATA_TYPE = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
DISK_GUID = "2B8A7E1C-1F0A-4C51-8C3E-6A0D5B7C9E11"
ESP_GUID = "6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F"
# The baseline harness finds the dump partition by this GUID (known_bytes.h).
DUMP_GUID = "5D1E3A90-6B1F-4C2E-9A7D-3F0E2B1C4D5E"

ESP_START = 1 * MIB
ESP_SIZE = 32 * MIB
SECOND_START = ESP_START + ESP_SIZE

ANSI_ESCAPE = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][0-9A-Za-z]")


class RigError(Exception):
    """A step of the rig or a scenario expectation failed."""


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RigError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


@dataclasses.dataclass
class Disk:
    path: str
    second_start: int  # byte offset of partition 2
    second_size: int

    def read(self, offset, count):
        with open(self.path, "rb") as image:
            image.seek(self.second_start + offset)
            return image.read(count)

    def digest_of_second(self):
        """A hash of partition 2's bytes, read sparsely-fast in big blocks."""
        import hashlib

        digest = hashlib.sha256()
        with open(self.path, "rb") as image:
            image.seek(self.second_start)
            left = self.second_size
            while left:
                block = image.read(min(left, 16 * MIB))
                if not block:
                    break
                digest.update(block)
                left -= len(block)
        return digest.hexdigest()


def make_disk(path, efi_files, second_size, second_type=DUMP_TYPE):
    """An ESP with efi_files ({path on ESP: host file}) as partition 1 and a
    second partition of second_type and second_size bytes, all sparse."""
    total = SECOND_START + second_size + MIB
    with open(path, "wb") as image:
        image.truncate(total)
    first, second_first = ESP_START // SECTOR, SECOND_START // SECTOR
    second_last = second_first + second_size // SECTOR - 1
    run(["sgdisk", "-U", DISK_GUID,
         "-n", f"1:{first}:{second_first - 1}", "-t", f"1:{ESP_TYPE}", "-u", f"1:{ESP_GUID}", "-c", "1:ESP",
         "-n", f"2:{second_first}:{second_last}", "-t", f"2:{second_type}", "-u", f"2:{DUMP_GUID}",
         "-c", "2:dump", path])
    esp = f"{path}@@{ESP_START}"
    run(["mformat", "-i", esp, "-T", str(ESP_SIZE // SECTOR), "-h", "64", "-s", "32", "-v", "ESP", "::"])
    made = set()
    for target, source in sorted(efi_files.items()):
        folders = target.strip("/").split("/")[:-1]
        for depth in range(1, len(folders) + 1):
            folder = "::/" + "/".join(folders[:depth])
            if folder not in made:
                run(["mmd", "-i", esp, folder])
                made.add(folder)
        run(["mcopy", "-i", esp, source, "::" + target])
    return Disk(path, SECOND_START, second_size)


@dataclasses.dataclass
class Boot:
    exit_code: int
    serial: str
    debug: str
    seconds: float

    def hung(self):
        return self.exit_code == 124


def strip_console(raw):
    return ANSI_ESCAPE.sub(b"", raw).replace(b"\r", b"").decode("utf-8", "replace")


def disk_device_arguments(kind, drive):
    """The guest's controller for a drive: virtio, ahci or nvme."""
    return {
        "virtio": ["-device", f"virtio-blk-pci,drive={drive}"],
        "ahci": ["-device", f"ide-hd,drive={drive},bus=ide.0"],
        "nvme": ["-device", f"nvme,drive={drive},serial={drive}"],
    }[kind]


class Machine:
    """One emulated machine: its own copy of the variable store, its disk,
    and a folder for the logs of each boot."""

    def __init__(self, work, disk, memory="512M", disk_device="virtio", boot_timeout=180):
        self.work = work
        self.disk = disk
        self.memory = memory
        self.disk_device = disk_device
        self.boot_timeout = boot_timeout
        os.makedirs(work, exist_ok=True)
        self.vars = os.path.join(work, "OVMF_VARS.fd")
        shutil.copyfile(os.path.join(OVMF_DIR, "OVMF_VARS_4M.fd"), self.vars)
        self.boots = 0

    def disk_arguments(self):
        """The disk's drive and device; subclasses put other block layers below it."""
        return [
            # Nothing here needs the disk image to survive a host crash: no flushes.
            "-drive", f"if=none,id=disk0,format=raw,cache=unsafe,file={self.disk.path}",
            *disk_device_arguments(self.disk_device, "disk0"),
        ]

    def command(self, harness_command, serial):
        return [
            "timeout", str(self.boot_timeout),
            "qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", self.memory,
            "-nodefaults", "-display", "none", "-no-reboot",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_DIR}/OVMF_CODE_4M.fd",
            "-drive", f"if=pflash,format=raw,unit=1,file={self.vars}",
            "-serial", serial,
            "-debugcon", f"file:{self.log('debug')}", "-global", "isa-debugcon.iobase=0x402",
            *self.disk_arguments(),
            "-fw_cfg", f"name=opt/offline_dump/command,string={harness_command}",
        ]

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
