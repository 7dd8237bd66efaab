"""What the EFI side says in a boot, read in one place: the harness's,
the probe's and the facts image's lines on the debug port ("harness: ...",
"probe: ...", "facts: ..."; efi/harness, efi/probe and efi/firmware_facts
write them) and the driver's messages on the console, each kind of line a
record. A line of a known kind that does not parse is an error, so that a
change on the EFI side cannot pass for a missing line."""

import dataclasses
import re

from rig.errors import RigError

DUMP_MESSAGE = "Performing Crash Dump..."
BASELINE_MESSAGE = "Baseline write..."
HEX = r"0x[0-9a-f]+"


@dataclasses.dataclass(frozen=True)
class DriverRecord:
    """The driver's configuration table record, as the harness or the probe read it."""

    version: int
    crash_context_present: int
    dump_capable: int
    reserved1: int
    dump_attempts: int

    def flags(self):
        """(Version, CrashContextPresent, DumpCapable)."""
        return self.version, self.crash_context_present, self.dump_capable


@dataclasses.dataclass
class CrashedState:
    """What the harness, as the crashed OS, left: where its capture routine
    ran from, the pages of known words (the data page and each processor's
    stack) and each processor's registers, by name."""

    code: int = None
    pages: list = dataclasses.field(default_factory=list)
    cpus: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass(frozen=True)
class MemoryMap:
    """The probe's look at the memory map before the dump."""

    descriptors: int
    stride: int
    dumpable_bytes: int


@dataclasses.dataclass(frozen=True)
class Watchdog:
    seconds: int
    status: int


@dataclasses.dataclass(frozen=True)
class BaselineWrite:
    """The baseline writer's account: bytes written from offset, in as many ranges."""

    written: int
    offset: int
    ranges: int


@dataclasses.dataclass(frozen=True)
class TooSmall:
    """The driver's refusal on the console: the dump's size, with its memory
    map, and the partition's."""

    needed: int
    with_map: int
    holds: int


@dataclasses.dataclass
class EfiLog:
    records: dict = dataclasses.field(default_factory=dict)  # who ("harness", "probe") -> DriverRecord
    setup_done: bool = False
    boot_option_ran: bool = False
    context_present: bool = None  # as the harness found OfflineCpuContext at the boot option
    crashed: CrashedState = dataclasses.field(default_factory=CrashedState)
    probe_loaded: bool = False
    probe_pages: list = dataclasses.field(default_factory=list)
    memory_map: MemoryMap = None
    watchdog: Watchdog = None
    baseline: BaselineWrite = None
    facts: dict = dataclasses.field(default_factory=dict)  # name -> value
    facts_done: bool = False
    lines: list = dataclasses.field(default_factory=list)  # every harness, probe and facts line, as written
    dumps_started: int = 0  # the driver's console message, counted
    too_small: TooSmall = None

    def record(self, who):
        return self.records.get(who)


def _record(log, match):
    log.records[match["who"]] = DriverRecord(*(int(match[field]) for field in (
        "version", "present", "capable", "reserved", "attempts")))


def _cpu(log, match):
    index = int(match["index"])
    if index != len(log.crashed.cpus):
        raise RigError(f"the harness reported processor {index} out of order")
    log.crashed.cpus.append({name: int(value, 16) for name, value in re.findall(rf"(\S+)=({HEX})", match["fields"])})


def _set(field, value):
    return lambda log, match: setattr(log, field, value)


# A line's kind by its start, then the whole line's form.
LINES = [
    (r"(?P<who>harness|probe): record Version=(?P<version>\d+) CrashContextPresent=(?P<present>\d+) "
     r"DumpCapable=(?P<capable>\d+) Reserved1=(?P<reserved>\d+) DumpAttempts=(?P<attempts>\d+)", _record),
    (r"(?:harness|probe): record missing", lambda log, match: None),
    (r"harness: setup done, resetting", _set("setup_done", True)),
    (r"harness: boot option runs: .*", _set("boot_option_ran", True)),
    (r"harness: context present", _set("context_present", True)),
    (r"harness: context absent", _set("context_present", False)),
    (r"harness: powering off", lambda log, match: None),
    (rf"harness: crashed code at (?P<address>{HEX}) first word {HEX}",
     lambda log, match: setattr(log.crashed, "code", int(match["address"], 16))),
    (rf"harness: crashed page (?P<address>{HEX}) first word {HEX}",
     lambda log, match: log.crashed.pages.append(int(match["address"], 16))),
    (r"harness: cpu (?P<index>\d+)(?P<fields>( \S+=0x[0-9a-f]+)+)", _cpu),
    (r"harness: baseline wrote (?P<written>\d+) bytes from offset (?P<offset>\d+), ranges (?P<ranges>\d+)",
     lambda log, match: setattr(log, "baseline", BaselineWrite(
         int(match["written"]), int(match["offset"]), int(match["ranges"])))),
    (r"probe: loaded", _set("probe_loaded", True)),
    (rf"probe: page (?P<address>{HEX}) filled", lambda log, match: log.probe_pages.append(int(match["address"], 16))),
    (rf"probe: memory map of (?P<count>\d+) descriptors, (?P<stride>\d+) bytes apart, dumpable bytes (?P<bytes>{HEX})",
     lambda log, match: setattr(log, "memory_map", MemoryMap(
         int(match["count"]), int(match["stride"]), int(match["bytes"], 16)))),
    (rf"probe: watchdog armed for (?P<seconds>\d+) s, status (?P<status>{HEX})",
     lambda log, match: setattr(log, "watchdog", Watchdog(int(match["seconds"]), int(match["status"], 16)))),
    (r"facts: done", _set("facts_done", True)),
    (rf"facts: (?P<name>\S+) (?P<value>{HEX})",
     lambda log, match: log.facts.__setitem__(match["name"], int(match["value"], 16))),
]
LINES = [(re.compile(form), take) for form, take in LINES]
# Lines that only tell a reader what went wrong (a failed step and its status).
FREE_FORM = re.compile(r"(harness|probe): .*(failed|could not|unavailable|no |not understood)")
SPEAKERS = ("harness:", "probe:", "facts:")
TOO_SMALL = re.compile(r"Dump partition too small: the dump needs (\d+) bytes \((\d+) with its memory map\), "
                       r"the partition holds (\d+)\. No dump written\.")


def parse(debug, console=""):
    """An EfiLog of one boot's debug-port text and console text."""
    log = EfiLog()
    for line in (line.rstrip() for line in debug.splitlines()):
        if not line.startswith(SPEAKERS):
            continue
        log.lines.append(line)
        for form, take in LINES:
            match = form.fullmatch(line)
            if match:
                take(log, match)
                break
        else:
            if not FREE_FORM.match(line):
                raise RigError(f"a line of the EFI side this rig cannot read: {line!r}")
    log.dumps_started = console.count(DUMP_MESSAGE)
    too_small = TOO_SMALL.search(console)
    if too_small:
        log.too_small = TooSmall(*(int(size) for size in too_small.groups()))
    return log
