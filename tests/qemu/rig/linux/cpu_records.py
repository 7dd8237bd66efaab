"""The crashed CPUs' registers, three ways: the context records in the raw
image, the register dump of an Oops on the console, and the kernel's symbols
(/proc/kallsyms) that tell in which function an address lies."""

import bisect
import re
import struct

RECORD_SIZE = 1232
# Offsets in a record, as the layout of the context record has them.
SEGMENTS = {"CS": 0x38, "DS": 0x3A, "ES": 0x3C, "FS": 0x3E, "GS": 0x40, "SS": 0x42}
EFLAGS = 0x44
GENERAL = ["RAX", "RCX", "RDX", "RBX", "RSP", "RBP", "RSI", "RDI",
           "R08", "R09", "R10", "R11", "R12", "R13", "R14", "R15", "RIP"]
GENERAL_OFFSET = 0x78


def decode_record(raw):
    registers = {name: struct.unpack_from("<H", raw, offset)[0] for name, offset in SEGMENTS.items()}
    registers["EFLAGS"] = struct.unpack_from("<I", raw, EFLAGS)[0]
    for index, name in enumerate(GENERAL):
        registers[name] = struct.unpack_from("<Q", raw, GENERAL_OFFSET + 8 * index)[0]
    return registers


def image_records(image_path, info):
    """(raw bytes, registers) of each record in the image that rawdump info
    --json described."""
    sections = [section for section in info["Sections"] if section["Type"] == 2]
    if len(sections) != 1:
        return []
    section = sections[0]
    with open(image_path, "rb") as image:
        image.seek(int(section["Offset"], 16))
        raws = [image.read(RECORD_SIZE) for _ in range(section["ContextCount"])]
    return [(raw, decode_record(raw)) for raw in raws]


OOPS_REGISTER = re.compile(r"\b(R[A-Z0-9]{2}|EFLAGS|[CDEFGS]S): ?(?:([0-9a-f]{4}):)?([0-9a-f]{8,16})\b")
OOPS_RIP = re.compile(r"\bRIP: ([0-9a-f]{4}):(\S+)\+0x([0-9a-f]+)/0x[0-9a-f]+")


def oops_registers(console):
    """The registers of the last Oops on the console: general registers and
    EFLAGS as printed, CS and SS from the RIP and RSP lines, and RIP as
    (function, offset), since the kernel prints it by symbol."""
    start = console.rfind("Oops:")
    if start < 0:
        return None
    block = console[start:]
    end = block.find("Kernel panic")
    block = block[:end] if end >= 0 else block
    registers = {}
    rip = OOPS_RIP.search(block)
    if rip:
        registers["CS"] = int(rip.group(1), 16)
        registers["RIP"] = (rip.group(2), int(rip.group(3), 16))
    for line in block.splitlines():
        if re.search(r"\bRSP: [0-9a-f]{4}:", line):
            registers["SS"] = int(re.search(r"RSP: ([0-9a-f]{4}):", line).group(1), 16)
        for name, _, value in OOPS_REGISTER.findall(line):
            if name in GENERAL or name == "EFLAGS":
                registers.setdefault(name, int(value, 16))
    return registers


def panicking_cpu(console):
    """The CPU number in the first "CPU: N PID:" line of the Oops, or of the
    panic's stack dump when no Oops came first."""
    starts = [at for at in (console.find("Oops:"), console.find("Kernel panic - not syncing")) if at >= 0]
    if not starts:
        return None
    # 6.12 prints "CPU: 1 UID: 0 PID: 128".
    found = re.search(r"\bCPU: (\d+) (?:UID: \d+ )?PID: \d+", console[min(starts):])
    return int(found.group(1)) if found else None


class Symbols:
    """The functions of the kernel and its modules: text symbols of
    /proc/kallsyms, within the kernel's text (_stext to _etext) or a module's
    core (its address and size in /proc/modules)."""

    def __init__(self, kallsyms, modules):
        self.bounds = []  # (start, end, module name, or "" for the kernel)
        names = {}
        entries = []
        for line in kallsyms.splitlines():
            fields = line.split()
            if len(fields) < 3:
                continue
            address = int(fields[0], 16)
            names.setdefault(fields[2], address)
            if fields[1] in "tTwW":
                entries.append((address, fields[2], fields[3].strip("[]") if len(fields) > 3 else ""))
        if "_stext" in names and "_etext" in names:
            self.bounds.append((names["_stext"], names["_etext"], ""))
        for line in modules.splitlines():
            fields = line.split()
            if len(fields) >= 6:
                start = int(fields[5], 16)
                self.bounds.append((start, start + int(fields[1]), fields[0]))
        entries.sort()
        self.entries = entries
        self.addresses = [entry[0] for entry in entries]

    def function_at(self, address):
        """(function, module) holding address, None outside the kernel's and
        the modules' text; module is "" for the kernel's own."""
        owner = next((bound for bound in self.bounds if bound[0] <= address < bound[1]), None)
        if owner is None:
            return None
        at = bisect.bisect_right(self.addresses, address) - 1
        while at >= 0 and self.entries[at][2] != owner[2]:
            at -= 1
        if at < 0 or self.entries[at][0] < owner[0]:
            return None
        return self.entries[at][1], owner[2]
