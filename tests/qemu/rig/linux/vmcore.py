"""Checks that a raw image of a crashed Linux opens as a vmcore in the
analysts' tools: rawdump to-elf converts it, then

- makedumpfile --dump-dmesg finds the panic in the kernel's log;
- makedumpfile -c -d 31 filters and compresses the core;
- drgn, without debug info, reads linux_banner at its virtual address (the
  System.map address moved by the note's KERNELOFFSET) and it is the crashed
  boot's /proc/version; with the debug vmlinux it lists the tasks and finds
  the panic in the log;
- crash, with the debug vmlinux, runs sys, bt, ps and log and finds the panic.

Every check runs; the failures are raised together. Each tool's key output is
printed.

From tests/qemu: python3 -m rig.linux.vmcore --image IMAGE --rawdump RAWDUMP
    --proc-version FILE --vmlinux VMLINUX [--system-map FILE] [--vmcoreinfo FILE] [--work DIR]"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from rig.errors import RigError

PANIC = "Kernel panic - not syncing: sysrq triggered crash"
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's python3-drgn is installed for it
PT_LOAD, PT_NOTE = 1, 4


def timed(command, timeout=600, **kwargs):
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    return result, time.monotonic() - started


def core_notes(core):
    """(owner, type, descriptor) of every note in the core's PT_NOTE segments."""
    with open(core, "rb") as elf:
        header = elf.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            raise RigError(f"{core} is not an ELF64 file")
        phoff, = struct.unpack_from("<Q", header, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", header, 0x36)
        elf.seek(phoff)
        table = elf.read(phentsize * phnum)
        notes = []
        for index in range(phnum):
            kind, _, offset, _, _, filesz = struct.unpack_from("<IIQQQQ", table, index * phentsize)
            if kind != PT_NOTE:
                continue
            elf.seek(offset)
            data = elf.read(filesz)
            at = 0
            while at + 12 <= len(data):
                namesz, descsz, note_type = struct.unpack_from("<III", data, at)
                name_at = at + 12
                desc_at = name_at + (namesz + 3) // 4 * 4
                owner = data[name_at:name_at + namesz].rstrip(b"\0").decode("ascii", "replace")
                notes.append((owner, note_type, data[desc_at:desc_at + descsz]))
                at = desc_at + (descsz + 3) // 4 * 4
        return notes


def vmcoreinfo_of(core):
    texts = [desc for owner, kind, desc in core_notes(core) if owner == "VMCOREINFO" and kind == 0]
    if len(texts) != 1:
        raise RigError(f"{core} holds {len(texts)} VMCOREINFO notes, not one")
    return dict(line.split("=", 1) for line in texts[0].decode().splitlines() if "=" in line)


def symbol_address(system_map, name):
    with open(system_map) as symbols:
        for line in symbols:
            fields = line.split()
            if len(fields) == 3 and fields[2] == name:
                return int(fields[0], 16)
    raise RigError(f"{system_map} has no symbol {name}")


DRGN_BANNER = """
import sys, drgn
program = drgn.Program()
program.set_core_dump(sys.argv[1])
if not program.flags & drgn.ProgramFlags.IS_LINUX_KERNEL:
    sys.exit("drgn does not see a Linux kernel in the core")
sys.stdout.write(program.read(int(sys.argv[2], 0), 512).split(b"\\0")[0].decode())
"""

DRGN_DEBUG = """
import sys, drgn
from drgn.helpers.linux.pid import for_each_task
from drgn.helpers.linux.printk import get_dmesg
program = drgn.Program()
program.set_core_dump(sys.argv[1])
program.load_debug_info([sys.argv[2]])
print(f"{len(list(for_each_task(program)))} tasks")
for line in get_dmesg(program).decode(errors="replace").splitlines():
    if "Kernel panic" in line:
        print(line)
"""


class Checks:
    def __init__(self, log):
        self.log = log
        self.failures = []

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)
            self.log(f"vmcore_check: FAILED: {what}")
        return condition


def check_vmcore(image, rawdump, proc_version, vmlinux, work, system_map=None, vmcoreinfo=None,
                 log=print):
    """Runs every check on image in the folder work (made when missing);
    returns a summary (sizes and seconds) or raises RigError naming
    every failed check."""
    checks = Checks(log)
    os.makedirs(work, exist_ok=True)
    system_map = system_map or os.path.join(os.path.dirname(vmlinux),
                                            os.path.basename(vmlinux).replace("vmlinux-", "System.map-"))
    core = os.path.join(work, "vmcore.elf")
    dmesg = os.path.join(work, "dmesg.txt")
    filtered = os.path.join(work, "dump.filtered")
    for stale in (core, dmesg, filtered):  # makedumpfile refuses to overwrite
        if os.path.exists(stale):
            os.remove(stale)
    described = subprocess.run([rawdump, "info", "--json", image], capture_output=True, text=True)
    summary = {"image_bytes": int(json.loads(described.stdout)["Header"]["DumpSize"], 0)
               if described.returncode == 0 else os.path.getsize(image)}

    command = [rawdump, "to-elf", image, core] + (["--vmcoreinfo", vmcoreinfo] if vmcoreinfo else [])
    converted, summary["to_elf_seconds"] = timed(command)
    log(f"$ {' '.join(command)}\n{converted.stderr.strip()}")
    if not checks.expect(converted.returncode == 0, f"rawdump to-elf exited {converted.returncode}"):
        raise RigError("; ".join(checks.failures))
    summary["core_bytes"] = os.path.getsize(core)
    checks.expect("a Linux vmcore" in converted.stderr, "rawdump to-elf wrote no VMCOREINFO note")

    dumped, seconds = timed(["makedumpfile", "--dump-dmesg", core, dmesg])
    log_text = open(dmesg, errors="replace").read() if os.path.exists(dmesg) else ""
    panic_lines = [line for line in log_text.splitlines() if PANIC in line]
    log(f"$ makedumpfile --dump-dmesg ({seconds:.1f} s, exit {dumped.returncode})\n" +
        ("\n".join(panic_lines) or dumped.stderr.strip()))
    checks.expect(dumped.returncode == 0 and panic_lines,
                  f"makedumpfile --dump-dmesg did not find \"{PANIC}\": {dumped.stderr.strip()[-500:]}")

    compressed, seconds = timed(["makedumpfile", "-c", "-d", "31", core, filtered])
    summary["makedumpfile_seconds"] = seconds
    summary["filtered_bytes"] = os.path.getsize(filtered) if os.path.exists(filtered) else 0
    log(f"$ makedumpfile -c -d 31 ({seconds:.1f} s, exit {compressed.returncode}): "
        f"{summary['filtered_bytes']} bytes")
    checks.expect(compressed.returncode == 0 and summary["filtered_bytes"] > 0,
                  f"makedumpfile -c -d 31 failed ({compressed.returncode}): {compressed.stderr.strip()[-500:]}")

    expected_banner = proc_version.strip()
    try:
        info = vmcoreinfo_of(core)
        banner_address = symbol_address(system_map, "linux_banner") + int(info.get("KERNELOFFSET", "0"), 16)
        read, seconds = timed([SYSTEM_PYTHON, "-c", DRGN_BANNER, core, hex(banner_address)])
        banner = read.stdout.strip()
        log(f"$ drgn, no debug info: linux_banner at {banner_address:#x} ({seconds:.1f} s)\n"
            f"{banner or read.stderr.strip()[-500:]}")
        checks.expect(read.returncode == 0 and banner == expected_banner,
                      f"drgn read linux_banner as {banner!r}, /proc/version is {expected_banner!r}")
    except RigError as error:
        checks.expect(False, str(error))

    debug, seconds = timed([SYSTEM_PYTHON, "-c", DRGN_DEBUG, core, vmlinux])
    log(f"$ drgn with {os.path.basename(vmlinux)} ({seconds:.1f} s)\n"
        f"{debug.stdout.strip() or debug.stderr.strip()[-500:]}")
    tasks = re.match(r"(\d+) tasks", debug.stdout)
    checks.expect(debug.returncode == 0 and tasks and int(tasks.group(1)) > 1 and PANIC in debug.stdout,
                  f"drgn with debug info listed no tasks or no panic: {debug.stderr.strip()[-500:]}")

    commands = os.path.join(work, "crash-commands")
    with open(commands, "w") as script:
        script.write("sys\nbt\nps\nlog\nquit\n")
    session, seconds = timed(["crash", "-s", vmlinux, core, "-i", commands], stdin=subprocess.DEVNULL)
    summary["crash_seconds"] = seconds
    text = session.stdout
    panic = re.search(r"^\s*PANIC: (.*)$", text, re.MULTILINE)
    backtrace = re.search(r"^PID: .*\n(?: *#\d+ .*\n)+", text, re.MULTILINE)
    tasks = re.findall(r"^>?\s+\d+\s+\d+\s+\d+\s+[0-9a-f]{16}\s", text, re.MULTILINE)
    log(f"$ crash {os.path.basename(vmlinux)} ({seconds:.1f} s, exit {session.returncode})\n"
        f"{panic.group(0).strip() if panic else '(no PANIC line)'}\n"
        f"{backtrace.group(0).rstrip() if backtrace else '(no backtrace)'}\n"
        f"ps: {len(tasks)} tasks")
    checks.expect(panic and PANIC in panic.group(1), f"crash's sys shows no PANIC: {PANIC}")
    checks.expect(backtrace and " panic at " in backtrace.group(0),
                  "crash's bt shows no panic frame")
    checks.expect(len(tasks) > 1, "crash's ps lists no tasks")
    checks.expect(text.count(PANIC) >= 2, "crash's log holds no panic line")
    if checks.failures:
        crash_tail = (session.stdout + session.stderr)[-3000:]
        raise RigError("; ".join(checks.failures) + f"\ncrash's output ends:\n{crash_tail}")
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image", required=True, help="the raw image: partition, disk or saved file")
    parser.add_argument("--rawdump", required=True)
    parser.add_argument("--proc-version", required=True, help="a file holding the crashed boot's /proc/version")
    parser.add_argument("--vmlinux", required=True, help="the kernel's debug vmlinux")
    parser.add_argument("--system-map", help="default: System.map-<release> beside the vmlinux")
    parser.add_argument("--vmcoreinfo", help="passed to rawdump to-elf")
    parser.add_argument("--work", help="keep the core and the tools' outputs here")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="vmcore-check-")
    try:
        with open(args.proc_version) as version:
            summary = check_vmcore(args.image, args.rawdump, version.read(), args.vmlinux, work,
                                   args.system_map, args.vmcoreinfo)
        print(f"vmcore_check: passed; raw image {summary['image_bytes']} bytes, core "
              f"{summary['core_bytes']} bytes, makedumpfile -c -d 31 {summary['filtered_bytes']} bytes")
    except RigError as error:
        print(f"vmcore_check: {error}")
        return 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
