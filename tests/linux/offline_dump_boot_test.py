#!/usr/bin/env python3
"""offline-dump-boot, the boot service's script, against fake rawdump,
efibootmgr and modprobe and a fake /sys, /proc, /run and /var/lib: what it
runs, with which argument words, when it refuses to arm, and that stop
undoes exactly what start recorded; and the unit generator beside it.

python3 offline_dump_boot_test.py --script FILE --generator FILE"""

import argparse
import os
import socket
import stat
import subprocess
import sys
import tempfile

# Each fake appends its argument words, one record per call, prints
# FAKE_<NAME>_<SUBCOMMAND>_OUTPUT and _ERROR on stdout and stderr, and exits
# with the code FAKE_<NAME>_<SUBCOMMAND>_EXIT gives. rawdump
# arm and disarm make and delete the context's efivarfs file, modprobe loads
# and unloads the module's sysfs folder, as the real ones would.
FAKE = r"""#!/bin/bash
name=$(basename "$0")
{ printf '%s' "$name"; printf '\x1f%s' "$@"; printf '\x1e'; } >>"$FAKE_LOG"
sub=${1:-}
code_var="FAKE_${name^^}_${sub^^}_EXIT"
code_var=${code_var//-/_}
output_var="FAKE_${name^^}_${sub^^}_OUTPUT"
output_var=${output_var//-/_}
[ -n "${!output_var:-}" ] && printf '%s\n' "${!output_var}"
error_var="FAKE_${name^^}_${sub^^}_ERROR"
error_var=${error_var//-/_}
[ -n "${!error_var:-}" ] && printf '%s\n' "${!error_var}" >&2
code=${!code_var:-0}
[ "$code" = 0 ] || exit "$code"
context="$FAKE_SYSFS/firmware/efi/efivars/OfflineCpuContext-77fa9abd-0359-4d32-bd60-28f4e78f784b"
case "$name $sub" in
"efibootmgr "*) printf '%s\n' "$FAKE_EFIBOOTMGR_LISTING" ;;
"modprobe -r") rm -rf "$FAKE_SYSFS/module/offline_dump_panic" ;;
"modprobe "*)
  mkdir -p "$FAKE_SYSFS/module/offline_dump_panic/parameters"
  echo "${FAKE_ARMED:-Y}" >"$FAKE_SYSFS/module/offline_dump_panic/parameters/armed"
  ;;
"rawdump arm") rm -f "$context"; echo armed >"$context" ;;
"rawdump disarm") rm -f "$context" ;;
esac
exit 0
"""

LISTING = ("BootCurrent: 0001\nDriverOrder: 0002,0000\n"
           "Driver0000* other\tHD(1,GPT,aa)/File(\\EFI\\other\\other.efi)\n"
           "Driver0002* offline_dump\tHD(1,GPT,bb)/File(\\EFI\\offline_dump\\offline_dump.efi)")
CHECK_FITS = "'/dev/vda', GPT partition 2: 687865856 bytes (656.0 MiB): fits, 120.3 MiB to spare"
CHECK_NO_ROOM = ("collect cannot read a dump in place here: it writes the ELF core, up to 1 bytes, into "
                 "'/var/crash', which has 0 bytes free: too little by 1 bytes")
CHECK_TOO_SMALL = "'/dev/vda', GPT partition 2: 68786585 bytes (65.6 MiB): too small by 1 bytes"

COLLECT = ["rawdump", "collect", "--crash-dir", "/var/crash", "--makedumpfile-options", "-c -d 31"]
PSTORE = ["rawdump", "pstore", "--crash-dir", "/var/crash"]
KEEP = ["rawdump", "keep-vmcoreinfo"]
DRIVERS = ["efibootmgr", "--driver", "--verbose"]
RAN = ["rawdump", "status", "--require-driver"]
CHECK = ["rawdump", "check", "--crash-dir", "/var/crash"]
# CPU 2 is possible but not present: it keeps its place with 0, and CPU 3 after it is covered.
MODPROBE = ["modprobe", "offline_dump_panic", "crash_notes=0xc63a400,0xc73a400,0,0xc93a400"]
UNLOAD = ["modprobe", "-r", "offline_dump_panic"]
ARM = ["rawdump", "arm"]
DISARM = ["rawdump", "disarm"]
STATUS = ["rawdump", "status", "--all"]
ELSEWHERE = LISTING.replace("DriverOrder: 0002,0000", "DriverOrder: 0000")
INJECTION = 'OFFLINE_DUMP_MAKEDUMPFILE_OPTIONS="$(touch injected) -d `touch injected` ; touch injected"\n'
VARIABLES = "OFFLINE_DUMP_MODE=variables\n"
ARMED_MODULE = "armed: offline_dump_panic loaded with the crash_notes of 3 CPUs"
NOT_RUN = ("rawdump: the driver did not run at this boot: Secure Boot is on and '/boot/efi/EFI/offline_dump/"
           "offline_dump.efi' carries no Authenticode signature (no certificate table): the firmware refuses "
           "to load it; sign it with a key in db (...) and reboot")
LOCKED_DOWN = "none [integrity] confidentiality"
EPERM = "modprobe: ERROR: could not insert 'offline_dump_panic': Operation not permitted"
REFUSED = {"FAKE_LOCKDOWN": LOCKED_DOWN, "FAKE_MODPROBE_OFFLINE_DUMP_PANIC_EXIT": "1",
           "FAKE_MODPROBE_OFFLINE_DUMP_PANIC_ERROR": EPERM}
NO_FALLBACK = "OFFLINE_DUMP_FALLBACK_TO_VARIABLES=no\n"

# name, defaults file, environment, argument, kexec loaded, exit, calls, post_notifiers, message
CASES = [
    ("module mode arms", "", {}, "start", False, 0,
     [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE], "Y", ARMED_MODULE),
    ("a saved dump in part still arms", "", {"FAKE_RAWDUMP_COLLECT_EXIT": "4"}, "start", False, 0,
     [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE], "Y", "armed"),
    ("a pstore log not placed still arms", "", {"FAKE_RAWDUMP_PSTORE_EXIT": "1"}, "start", False, 0,
     [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE], "Y",
     "warning: rawdump pstore did not place every log efi-pstore kept"),
    ("an unsaved dump is not written over, nor its VMCOREINFO copy", "", {"FAKE_RAWDUMP_COLLECT_EXIT": "1"},
     "start", False, 1, [COLLECT], "N", "rawdump collect failed (exit 1): a dump on the partition is not saved; "
     "not arming"),
    ("kdump loaded", "", {}, "start", True, 1,
     [COLLECT, PSTORE, KEEP], "N", "a kdump crash kernel is loaded and takes panics: not arming"),
    ("driver not in DriverOrder", "", {"FAKE_EFIBOOTMGR_LISTING": ELSEWHERE}, "start", False, 1,
     [COLLECT, PSTORE, KEEP, DRIVERS], "N", "offline_dump.efi is not an active entry of DriverOrder"),
    ("partition too small", "", {"FAKE_RAWDUMP_CHECK_EXIT": "1", "FAKE_RAWDUMP_CHECK_OUTPUT": CHECK_TOO_SMALL},
     "start", False, 1, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK], "N", "no dump partition large enough"),
    ("the partition fits, the crash folder is short: arms, and says so",
     "", {"FAKE_RAWDUMP_CHECK_EXIT": "1", "FAKE_RAWDUMP_CHECK_OUTPUT": CHECK_FITS + "\n" + CHECK_NO_ROOM},
     "start", False, 0, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE], "Y",
     "warning: rawdump check (exit 1): a dump will be taken, but may not be saved"),
    ("one of two partitions too small", "",
     {"FAKE_RAWDUMP_CHECK_EXIT": "1", "FAKE_RAWDUMP_CHECK_OUTPUT": CHECK_FITS + "\n" + CHECK_TOO_SMALL},
     "start", False, 1, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK], "N", "no dump partition large enough"),
    ("no room for collect's core, check exiting 0: arms, and says so", "",
     {"FAKE_RAWDUMP_CHECK_OUTPUT": CHECK_FITS + "\n" + CHECK_NO_ROOM},
     "start", False, 0, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE], "Y",
     "warning: collect could not save a dump of this machine here: collect cannot read a dump in place"),
    ("no dump partition at all", "", {"FAKE_RAWDUMP_CHECK_OUTPUT": "this machine's image: 1 bytes"},
     "start", False, 1, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK], "N", "no dump partition large enough"),
    ("the driver did not run: not arming, in one line that says why", "",
     {"FAKE_RAWDUMP_STATUS_EXIT": "1", "FAKE_RAWDUMP_STATUS_ERROR": NOT_RUN}, "start", False, 1,
     [COLLECT, PSTORE, KEEP, DRIVERS, RAN], "N",
     "offline-dump: not arming: the driver did not run at this boot, so no crash would be dumped: Secure Boot is "
     "on and '/boot/efi/EFI/offline_dump/offline_dump.efi' carries no Authenticode signature (no certificate "
     "table): the firmware refuses to load it; sign it with a key in db (...) and reboot\n"),
    ("the driver did not run: variables mode does not arm either", VARIABLES,
     {"FAKE_RAWDUMP_STATUS_EXIT": "1", "FAKE_RAWDUMP_STATUS_ERROR": NOT_RUN}, "start", False, 1,
     [COLLECT, PSTORE, DRIVERS, RAN], "N", "not arming: the driver did not run at this boot"),
    ("status cannot tell whether the driver ran: not arming", "",
     {"FAKE_RAWDUMP_STATUS_EXIT": "1", "FAKE_RAWDUMP_STATUS_ERROR": "rawdump: cannot list the EFI variables"},
     "start", False, 1, [COLLECT, PSTORE, KEEP, DRIVERS, RAN], "N",
     "not arming: rawdump status cannot tell whether the driver ran at this boot: rawdump: cannot list the EFI "
     "variables"),
    ("modprobe fails, no fallback: crash_kexec_post_notifiers put back", NO_FALLBACK,
     {"FAKE_MODPROBE_OFFLINE_DUMP_PANIC_EXIT": "1", "FAKE_MODPROBE_OFFLINE_DUMP_PANIC_ERROR": "modprobe: FATAL: "
      "Module offline_dump_panic not found"}, "start", False, 1, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE],
     "N", "modprobe offline_dump_panic failed (modprobe: FATAL: Module offline_dump_panic not found; the kernel log "
     "says more, dkms status offline-dump whether it was built for this kernel): not armed "
     "(OFFLINE_DUMP_FALLBACK_TO_VARIABLES=no"),
    ("modprobe fails: falls back to variables, saying so", "", {"FAKE_MODPROBE_OFFLINE_DUMP_PANIC_EXIT": "1"},
     "start", False, 0, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE, ARM], "N",
     "warning: modprobe offline_dump_panic failed (no message; the kernel log says more, dkms status offline-dump "
     "whether it was built for this kernel): falling back to mode variables, whose dumps hold no CPU registers"),
    ("locked down, the module refused: falls back to variables, saying why", "", REFUSED,
     "start", False, 0, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE, ARM], "N",
     "offline-dump: warning: the kernel is locked down (Secure Boot) and refused offline_dump_panic, which no key "
     f"it trusts signed ({EPERM}): enroll DKMS's key (mokutil --import /var/lib/dkms/mok.pub, confirm at the next "
     "boot): falling back to mode variables, whose dumps hold no CPU registers (OFFLINE_DUMP_FALLBACK_TO_VARIABLES=no "
     "arms nothing instead)\n"),
    ("locked down, the module refused, no fallback: nothing armed", NO_FALLBACK, REFUSED,
     "start", False, 1, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE], "N",
     "the kernel is locked down (Secure Boot) and refused offline_dump_panic, which no key it trusts signed"),
    ("a fallback setting neither yes nor no fails, after the dump is saved",
     "OFFLINE_DUMP_FALLBACK_TO_VARIABLES=maybe\n", {}, "start", False, 1, [COLLECT, PSTORE, KEEP], "N",
     "OFFLINE_DUMP_FALLBACK_TO_VARIABLES=maybe is neither yes nor no: nothing armed"),
    ("loaded but not armed: unloaded, crash_kexec_post_notifiers put back", "", {"FAKE_ARMED": "N"},
     "start", False, 1, [COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE, UNLOAD], "N",
     "offline_dump_panic is loaded but not armed (armed=N): undone"),
    ("variables mode arms without the module", VARIABLES, {}, "start", False, 0,
     [COLLECT, PSTORE, DRIVERS, RAN, CHECK, ARM], "N", "armed: any reset before a clean shutdown dumps"),
    ("an unknown mode fails, after the dump is saved", "OFFLINE_DUMP_MODE=Module\n", {}, "start", False, 1,
     [COLLECT, PSTORE, KEEP], "N",
     "OFFLINE_DUMP_MODE=Module is none of module, variables, collect-only: nothing armed"),
    ("collect-only arms nothing", "OFFLINE_DUMP_MODE=collect-only\n", {}, "start", False, 0,
     [COLLECT, PSTORE, KEEP], "N", "mode collect-only: dumps are saved, nothing is armed"),
    ("stop with nothing recorded undoes nothing, whatever the mode", VARIABLES, {}, "stop", False, 0, [], "N",
     "nothing armed by start"),
    ("settings are data, passed as whole words",
     "# a comment\n" + INJECTION + "OFFLINE_DUMP_DEVICE='/dev/disk/by-partlabel/my dump'\n"
     "OFFLINE_DUMP_CRASH_DIR=/srv/crash $(touch injected)\nOFFLINE_DUMP_KEEP_RAW=yes\n"
     "OFFLINE_DUMP_HOST_TAG='rack 7 $(touch injected)'\n"
     "OFFLINE_DUMP_TEMP_DIR='/srv/scratch $(touch injected)'\nOFFLINE_DUMP_MAKEDUMPFILE_TIMEOUT=600\n"
     "OFFLINE_DUMP_SSH='dumps@collector:/srv/crash $(touch injected)'\n"
     "OFFLINE_DUMP_SSH_KEY=/etc/offline-dump/id_ed25519\nOFFLINE_DUMP_SSH_KNOWN_HOSTS=/etc/offline-dump/known_hosts\n"
     "OFFLINE_DUMP_SSH_PORT=2222\nOFFLINE_DUMP_SSH_KEEP=5\nOFFLINE_DUMP_SSH_FALLBACK=none\n"
     "OFFLINE_DUMP_MODE=collect-only\n",
     {}, "start", False, 0,
     [["rawdump", "check", "--from-dump", "/dev/disk/by-partlabel/my dump"],
      ["rawdump", "collect", "--crash-dir", "/srv/crash $(touch injected)", "--makedumpfile-options",
       "$(touch injected) -d `touch injected` ; touch injected", "--keep-raw", "--temp-dir",
       "/srv/scratch $(touch injected)", "--makedumpfile-timeout", "600", "--host-tag", "rack 7 $(touch injected)",
       "--ssh", "dumps@collector:/srv/crash $(touch injected)", "--ssh-key", "/etc/offline-dump/id_ed25519",
       "--ssh-known-hosts", "/etc/offline-dump/known_hosts", "--ssh-port", "2222", "--ssh-keep", "5",
       "--ssh-fallback", "none", "/dev/disk/by-partlabel/my dump"],
      ["rawdump", "pstore", "--crash-dir", "/srv/crash $(touch injected)", "--host-tag", "rack 7 $(touch injected)"],
      KEEP],
     "N", ""),
    ("propagate makes the missing key and installs it on the collector, each setting a word",
     "OFFLINE_DUMP_SSH=dumps@collector.example:/srv/crash\nOFFLINE_DUMP_SSH_KEY='keys/id ed25519'\n"
     "OFFLINE_DUMP_SSH_PORT=2222\nOFFLINE_DUMP_SSH_KNOWN_HOSTS=/etc/offline-dump/known_hosts\n",
     {}, "propagate", False, 0,
     [["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"offline-dump@{socket.gethostname()}", "-f",
       "keys/id ed25519"],
      ["ssh-copy-id", "-i", "keys/id ed25519.pub", "-p", "2222", "-o",
       "UserKnownHostsFile=/etc/offline-dump/known_hosts", "--", "dumps@collector.example"]],
     "N", "dumps@collector.example takes keys/id ed25519: collect sends dumps there"),
    ("propagate refuses a collector that ssh would take for an option",
     "OFFLINE_DUMP_SSH=-oProxyCommand=touch:/p\nOFFLINE_DUMP_SSH_KEY=keys/id\n", {}, "propagate", False, 1, [],
     "N", "not a collector ssh may be given"),
    ("propagate without a collector says so", "", {}, "propagate", False, 1, [], "N",
     "OFFLINE_DUMP_SSH names no collector"),
]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def read(path):
    with open(path) as text:
        return text.read()


class Machine:
    """A fake machine in a folder: the fakes on PATH, /sys, /proc, /run and
    /var/lib under it; runs the script there and hands back what it did."""

    def __init__(self, work, script, kexec_loaded=False):
        self.work, self.script = work, script
        bin_dir = os.path.join(work, "bin")
        for name in ("rawdump", "efibootmgr", "modprobe", "ssh-keygen", "ssh-copy-id"):
            write(os.path.join(bin_dir, name), FAKE)
            os.chmod(os.path.join(bin_dir, name), stat.S_IRWXU)
        self.sys = os.path.join(work, "sys")
        write(os.path.join(self.sys, "devices/system/cpu/possible"), "0-3\n")
        for cpu, note in ((0, "c63a400"), (1, "c73a400"), (3, "c93a400")):
            write(os.path.join(self.sys, "devices/system/cpu", f"cpu{cpu}", "crash_notes"), note + "\n")
        write(os.path.join(self.sys, "kernel/kexec_crash_loaded"), "1\n" if kexec_loaded else "0\n")
        write(self.post_notifiers_path(), "N\n")
        os.makedirs(os.path.join(self.sys, "firmware/efi/efivars"))
        write(os.path.join(work, "proc/sys/kernel/panic"), "10\n")
        write(os.path.join(work, "proc/sysrq-trigger"), "")
        self.defaults = os.path.join(work, "offline-dump")
        self.log = os.path.join(work, "calls")
        self.env = {
            "PATH": f"{bin_dir}:/usr/bin:/bin",
            "FAKE_LOG": self.log,
            "FAKE_SYSFS": self.sys,
            "FAKE_EFIBOOTMGR_LISTING": LISTING,
            "FAKE_RAWDUMP_CHECK_OUTPUT": CHECK_FITS,
            "FAKE_RAWDUMP_CHECK_EXIT": "0",
            "OFFLINE_DUMP_DEFAULTS": self.defaults,
            "OFFLINE_DUMP_SYSFS": self.sys,
            "OFFLINE_DUMP_PROC": os.path.join(work, "proc"),
            "OFFLINE_DUMP_RUN": os.path.join(work, "run"),
            "OFFLINE_DUMP_LIB": os.path.join(work, "lib"),
        }

    def post_notifiers_path(self):
        return os.path.join(self.sys, "module/kernel/parameters/crash_kexec_post_notifiers")

    def context_path(self):
        return os.path.join(self.sys, "firmware/efi/efivars/OfflineCpuContext-77fa9abd-0359-4d32-bd60-28f4e78f784b")

    def run(self, *arguments, defaults=None, environment=None, stdin=""):
        """(exit code, stderr, the calls of this run as lists of words)."""
        if defaults is not None:
            write(self.defaults, defaults)
        if os.path.exists(self.log):
            os.remove(self.log)
        # The check of the partition by size answers "fits" unless a case says otherwise;
        # check --from-dump has its own answer.
        env = {**self.env, **(environment or {})}
        write(os.path.join(self.sys, "kernel/security/lockdown"), env.get("FAKE_LOCKDOWN", "[none] integrity "
                                                                          "confidentiality") + "\n")
        result = subprocess.run(["bash", os.path.abspath(self.script), *arguments], capture_output=True,
                                text=True, env=env, cwd=self.work, input=stdin)
        calls = []
        if os.path.exists(self.log):
            calls = [record.split("\x1f") for record in read(self.log).split("\x1e") if record]
        return result.returncode, result.stderr, calls

    def post_notifiers(self):
        return read(self.post_notifiers_path()).strip()

    def loaded(self):
        return os.path.exists(os.path.join(self.sys, "module/offline_dump_panic"))

    def armed(self):
        return os.path.exists(self.context_path())

    def record(self):
        path = os.path.join(self.work, "run/armed")
        return read(path) if os.path.exists(path) else None


def table_cases(script, failures):
    for name, defaults, environment, argument, kexec_loaded, code, calls, post_notifiers, message in CASES:
        with tempfile.TemporaryDirectory() as work:
            machine = Machine(work, script, kexec_loaded)
            got_code, stderr, got_calls = machine.run(argument, defaults=defaults, environment=environment)
            problems = []
            if got_code != code:
                problems.append(f"exit {got_code}, expected {code}")
            if got_calls != calls:
                problems.append(f"ran {got_calls}, expected {calls}")
            if machine.post_notifiers() != post_notifiers:
                problems.append(f"crash_kexec_post_notifiers {machine.post_notifiers()}, expected {post_notifiers}")
            if message not in stderr:
                problems.append(f"said nothing of {message!r}")
            if "injected" in os.listdir(work):
                problems.append("a shell ran a setting's text")
            if code != 0 and machine.record() is not None:
                problems.append(f"a failed start left a record: {machine.record()!r}")
            if problems:
                failures.append(f"{name}: {'; '.join(problems)}\n  stderr: {stderr.strip()}")


def expect(failures, name, condition, what, stderr=""):
    if not condition:
        failures.append(f"{name}: {what}\n  stderr: {stderr.strip()}")


def sequence_cases(script, failures):
    """Runs that follow one another on one machine: stop and restart against what start did."""
    with tempfile.TemporaryDirectory() as work:
        name = "module mode: stop unloads and puts crash_kexec_post_notifiers back"
        machine = Machine(work, script)
        machine.run("start", defaults="")
        code, stderr, calls = machine.run("stop")
        expect(failures, name, code == 0 and calls == [UNLOAD] and not machine.loaded()
               and machine.post_notifiers() == "N" and machine.record() is None,
               f"exit {code}, ran {calls}, loaded {machine.loaded()}, post_notifiers {machine.post_notifiers()}, "
               f"record {machine.record()!r}", stderr)

    with tempfile.TemporaryDirectory() as work:
        name = "restart after editing module to variables applies it"
        machine = Machine(work, script)
        machine.run("start", defaults="")
        write(machine.defaults, VARIABLES)
        _, _, stopped = machine.run("stop")
        code, stderr, started = machine.run("start")
        expect(failures, name, code == 0 and stopped == [UNLOAD]
               and started == [COLLECT, PSTORE, DRIVERS, RAN, CHECK, ARM]
               and not machine.loaded() and machine.armed() and machine.post_notifiers() == "N",
               f"exit {code}, stop ran {stopped}, start ran {started}, loaded {machine.loaded()}, "
               f"armed {machine.armed()}, post_notifiers {machine.post_notifiers()}", stderr)

    with tempfile.TemporaryDirectory() as work:
        name = "variables armed, then the settings say module: stop still disarms"
        machine = Machine(work, script)
        machine.run("start", defaults=VARIABLES)
        code, stderr, calls = machine.run("stop", defaults="OFFLINE_DUMP_MODE=module\n")
        expect(failures, name, code == 0 and calls == [DISARM] and not machine.armed(),
               f"exit {code}, ran {calls}, armed {machine.armed()}", stderr)

    with tempfile.TemporaryDirectory() as work:
        name = "a fallback to variables is recorded, and stop disarms it"
        machine = Machine(work, script)
        machine.run("start", defaults="", environment=REFUSED)
        record = machine.record() or ""
        code, stderr, calls = machine.run("stop")
        expect(failures, name, record.startswith("mode=module\nfallback=the kernel is locked down (Secure Boot)")
               and "\nvariables=" in record and "post_notifiers" not in record and code == 0 and calls == [DISARM]
               and not machine.armed() and machine.record() is None,
               f"record {record!r}; stop: exit {code}, ran {calls}, armed {machine.armed()}", stderr)

    with tempfile.TemporaryDirectory() as work:
        name = "a test dump armed by hand after start survives stop"
        machine = Machine(work, script)
        machine.run("start", defaults=VARIABLES)
        # rawdump arm by hand writes the variable anew, as libefivar does: a file of its own.
        os.remove(machine.context_path())
        write(machine.context_path(), "armed by hand")
        code, stderr, calls = machine.run("stop")
        expect(failures, name, code == 0 and calls == [] and machine.armed() and "left armed" in stderr,
               f"exit {code}, ran {calls}, armed {machine.armed()}", stderr)

    with tempfile.TemporaryDirectory() as work:
        name = "a start that finds an earlier start's record undoes it first"
        machine = Machine(work, script)
        machine.run("start", defaults="")
        code, stderr, calls = machine.run("start")
        expect(failures, name, code == 0 and calls == [UNLOAD, COLLECT, PSTORE, KEEP, DRIVERS, RAN, CHECK, MODPROBE]
               and machine.loaded() and machine.post_notifiers() == "Y",
               f"exit {code}, ran {calls}", stderr)
        code, stderr, calls = machine.run("stop")
        expect(failures, name, machine.post_notifiers() == "N",
               f"crash_kexec_post_notifiers {machine.post_notifiers()} after the second stop", stderr)

    with tempfile.TemporaryDirectory() as work:
        name = "a failed unload stays recorded for the next stop"
        machine = Machine(work, script)
        machine.run("start", defaults="")
        code, stderr, _ = machine.run("stop", environment={"FAKE_MODPROBE__R_EXIT": "1"})
        record = machine.record() or ""
        expect(failures, name, code == 1 and "module=loaded" in record and "post_notifiers" not in record
               and machine.post_notifiers() == "N", f"exit {code}, record {record!r}", stderr)
        code, stderr, calls = machine.run("stop")
        expect(failures, name, code == 0 and calls == [UNLOAD] and machine.record() is None,
               f"second stop: exit {code}, ran {calls}, record {machine.record()!r}", stderr)

    with tempfile.TemporaryDirectory() as work:
        name = "a dump still on the partition leaves its reservations for status"
        machine = Machine(work, script)
        env = {"FAKE_RAWDUMP_CHECK_OUTPUT": "memmap=18M$0x600000 memmap=46M$0x1d200000"}
        machine.run("start", defaults="OFFLINE_DUMP_DEVICE=/dev/sdb\nOFFLINE_DUMP_MODE=collect-only\n",
                    environment=env)
        proposal = os.path.join(work, "lib/memmap-proposal")
        text = read(proposal) if os.path.exists(proposal) else ""
        expect(failures, name, text.startswith("# proposed by the dump on /dev/sdb, collected ")
               and text.splitlines()[-1] == "memmap=18M$0x600000 memmap=46M$0x1d200000", f"proposal {text!r}")
        machine.run("start", environment={"FAKE_RAWDUMP_CHECK_EXIT": "3", "FAKE_RAWDUMP_CHECK_OUTPUT": ""})
        expect(failures, name, read(proposal) == text, "a partition without a dump replaced the proposal")


# name, status exit, arguments, stdin, exit, sysrq written, message
TEST_CASES = [
    ("not ready: no panic", "1", [], "yes\n", 1, False, "not ready"),
    ("ready, --yes: panics", "0", ["--yes"], "", 0, True, "panicking through sysrq"),
    ("ready, confirmed: panics", "0", [], "yes\n", 0, True, "Type yes to go on"),
    ("ready, refused: no panic", "0", [], "no\n", 1, False, "not confirmed: nothing done"),
    ("ready, no answer: no panic", "0", [], "", 1, False, "not confirmed"),
]


def test_cases(script, failures):
    for name, status_exit, arguments, stdin, code, panicked, message in TEST_CASES:
        with tempfile.TemporaryDirectory() as work:
            machine = Machine(work, script)
            got_code, stderr, calls = machine.run("test", *arguments, defaults="", stdin=stdin,
                                                  environment={"FAKE_RAWDUMP_STATUS_EXIT": status_exit})
            written = read(os.path.join(work, "proc/sysrq-trigger"))
            expect(failures, f"test: {name}", got_code == code and calls == [STATUS]
                   and written == ("c\n" if panicked else "") and message in stderr,
                   f"exit {got_code}, ran {calls}, sysrq-trigger {written!r}", stderr)


# arguments, rawdump status's exit: status is rawdump status --all, as
# kdump-config show is kdump's, its words and its exit code passed on.
STATUS_CASES = [
    ([], "0"),
    (["--json"], "1"),
]


def status_cases(script, failures):
    for arguments, status_exit in STATUS_CASES:
        with tempfile.TemporaryDirectory() as work:
            machine = Machine(work, script)
            code, stderr, calls = machine.run("status", *arguments, defaults="",
                                              environment={"FAKE_RAWDUMP_STATUS_EXIT": status_exit})
            expect(failures, f"status {' '.join(arguments)}".rstrip(),
                   code == int(status_exit) and calls == [STATUS + arguments],
                   f"exit {code}, ran {calls}", stderr)


# crash folder setting, drop-in written (None: none)
GENERATOR_CASES = [
    ("", '[Unit]\nRequiresMountsFor="/var/crash"\n'),
    ("OFFLINE_DUMP_CRASH_DIR='/srv/big disk/crash 100%'\n",
     '[Unit]\nRequiresMountsFor="/srv/big disk/crash 100%%"\n'),
    ('OFFLINE_DUMP_CRASH_DIR=/srv/"quoted"\\crash\n', '[Unit]\nRequiresMountsFor="/srv/\\"quoted\\"\\\\crash"\n'),
    ("OFFLINE_DUMP_CRASH_DIR=crash\n", None),
]


def generator_cases(script, generator, failures):
    for defaults, expected in GENERATOR_CASES:
        with tempfile.TemporaryDirectory() as work:
            write(os.path.join(work, "offline-dump"), defaults)
            normal = os.path.join(work, "normal")
            os.makedirs(normal)
            env = {"PATH": "/usr/bin:/bin", "OFFLINE_DUMP_DEFAULTS": os.path.join(work, "offline-dump"),
                   "OFFLINE_DUMP_BOOT": os.path.abspath(script)}
            result = subprocess.run(["sh", generator, normal, os.path.join(work, "early"),
                                     os.path.join(work, "late")], capture_output=True, text=True, env=env)
            drop_in = os.path.join(normal, "offline-dump.service.d/crash-folder.conf")
            got = read(drop_in) if os.path.exists(drop_in) else None
            expect(failures, f"generator for {defaults.strip() or 'the default folder'}",
                   result.returncode == 0 and got == expected, f"exit {result.returncode}, wrote {got!r}",
                   result.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--generator", required=True)
    args = parser.parse_args()
    os.chmod(args.script, os.stat(args.script).st_mode)  # must exist
    failures = []
    table_cases(args.script, failures)
    sequence_cases(args.script, failures)
    test_cases(args.script, failures)
    status_cases(args.script, failures)
    generator_cases(args.script, args.generator, failures)
    for failure in failures:
        print(f"FAILED {failure}")
    print("every case as expected" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
