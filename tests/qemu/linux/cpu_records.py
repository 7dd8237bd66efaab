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
    found = re.search(r"\bCPU: (\d+) PID: \d+", console[min(starts):])
    return int(found.group(1)) if found else None


class Symbols:
    """Functions (text symbols) of /proc/kallsyms, kernel and modules."""

    def __init__(self, kallsyms):
        entries = []
        for line in kallsyms.splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[1] in "tTwW":
                entries.append((int(fields[0], 16), fields[2], fields[3] if len(fields) > 3 else ""))
        entries.sort()
        self.addresses = [entry[0] for entry in entries]
        self.entries = entries
        self.every = {}
        for line in kallsyms.splitlines():
            fields = line.split()
            if len(fields) >= 3:
                self.every.setdefault(fields[2], int(fields[0], 16))

    def function_at(self, address, longest=1 << 20):
        """(name, module) of the function holding address, None outside
        text. A function is taken to end where the next text symbol starts;
        an address past the kernel's or a module's last function by more
        than longest is outside."""
        at = bisect.bisect_right(self.addresses, address) - 1
        if at < 0 or self.addresses[at] == 0:
            return None
        start, name, module = self.entries[at]
        if address - start >= longest:
            return None
        if name in ("_etext", "__entry_text_end") or name.startswith("__end"):
            return None
        return name, module
