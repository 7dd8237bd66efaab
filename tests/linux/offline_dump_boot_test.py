#!/usr/bin/env python3
"""offline-dump-boot, the boot service's script, against fake rawdump,
efibootmgr and modprobe and a fake /sys and /proc: what it runs, with which
argument words, and when it refuses to arm.

python3 offline_dump_boot_test.py --script FILE"""

import argparse
import os
import stat
import subprocess
import sys
import tempfile

# Each fake appends its argument words, one record per call, and exits with
# the code FAKE_<NAME>_EXIT (or FAKE_<NAME>_<SUBCOMMAND>_EXIT) gives.
FAKE = r"""#!/bin/bash
name=$(basename "$0")
{ printf '%s' "$name"; printf '\x1f%s' "$@"; printf '\x1e'; } >>"$FAKE_LOG"
sub=${1:-}
code_var="FAKE_${name^^}_${sub^^}_EXIT"
code_var=${code_var//-/_}
output_var="FAKE_${name^^}_${sub^^}_OUTPUT"
output_var=${output_var//-/_}
[ -n "${!output_var:-}" ] && printf '%s\n' "${!output_var}"
if [ "$name" = efibootmgr ]; then printf '%s\n' "$FAKE_EFIBOOTMGR_LISTING"; fi
if [ "$name" = modprobe ]; then
  mkdir -p "$FAKE_SYSFS/module/offline_dump_panic/parameters"
  echo Y >"$FAKE_SYSFS/module/offline_dump_panic/parameters/armed"
fi
exit "${!code_var:-0}"
"""

LISTING = ("BootCurrent: 0001\nDriverOrder: 0002,0000\n"
           "Driver0000* other\tHD(1,GPT,aa)/File(\\EFI\\other\\other.efi)\n"
           "Driver0002* offline_dump\tHD(1,GPT,bb)/File(\\EFI\\offline_dump\\offline_dump.efi)")
CHECK_FITS = "'/dev/vda', GPT partition 2: 687865856 bytes (656.0 MiB): fits, 120.3 MiB to spare"
CHECK_TOO_SMALL = "'/dev/vda', GPT partition 2: 68786585 bytes (65.6 MiB): too small by 1 bytes"

COLLECT = ["rawdump", "collect", "--crash-dir", "/var/crash", "--makedumpfile-options", "-c -d 31"]
DRIVERS = ["efibootmgr", "--driver", "--verbose"]
CHECK = ["rawdump", "check"]
MODPROBE = ["modprobe", "offline_dump_panic", "crash_notes=0xc63a400,0xc73a400"]
ARM = ["rawdump", "arm"]
DISARM = ["rawdump", "disarm"]
ELSEWHERE = LISTING.replace("DriverOrder: 0002,0000", "DriverOrder: 0000")
INJECTION = 'OFFLINE_DUMP_MAKEDUMPFILE_OPTIONS="$(touch injected) -d `touch injected` ; touch injected"\n'

# name, defaults file, environment, argument, kexec loaded, exit, calls, post_notifiers, message
CASES = [
    ("module mode arms", "", {}, "start", False, 0,
     [COLLECT, DRIVERS, CHECK, MODPROBE], "Y", "armed: offline_dump_panic loaded with the crash_notes of 2 CPUs"),
    ("a saved dump in part still arms", "", {"FAKE_RAWDUMP_COLLECT_EXIT": "4"}, "start", False, 0,
     [COLLECT, DRIVERS, CHECK, MODPROBE], "Y", "armed"),
    ("an unsaved dump is not written over", "", {"FAKE_RAWDUMP_COLLECT_EXIT": "1"}, "start", False, 1,
     [COLLECT], "N", "rawdump collect failed (exit 1): a dump on the partition is not saved; not arming"),
    ("kdump loaded", "", {}, "start", True, 1,
     [COLLECT], "N", "a kdump crash kernel is loaded and takes panics: not arming"),
    ("driver not in DriverOrder", "", {"FAKE_EFIBOOTMGR_LISTING": ELSEWHERE}, "start", False, 1,
     [COLLECT, DRIVERS], "N", "offline_dump.efi is not an active entry of DriverOrder"),
    ("partition too small", "", {"FAKE_RAWDUMP_CHECK_EXIT": "1", "FAKE_RAWDUMP_CHECK_OUTPUT": CHECK_TOO_SMALL},
     "start", False, 1, [COLLECT, DRIVERS, CHECK], "N", "no dump partition large enough"),
    ("no dump partition at all", "", {"FAKE_RAWDUMP_CHECK_OUTPUT": "this machine's image: 1 bytes"},
     "start", False, 1, [COLLECT, DRIVERS, CHECK], "N", "no dump partition large enough"),
    ("variables mode arms without the module", "OFFLINE_DUMP_MODE=variables\n", {}, "start", False, 0,
     [COLLECT, DRIVERS, CHECK, ARM], "N", "armed: any reset before a clean shutdown dumps"),
    ("variables mode disarms at shutdown", "OFFLINE_DUMP_MODE=variables\n", {}, "stop", False, 0,
     [DISARM], "N", ""),
    ("module mode leaves the module at shutdown", "", {}, "stop", False, 0, [], "N", ""),
    ("collect-only arms nothing", "OFFLINE_DUMP_MODE=collect-only\n", {}, "start", False, 0,
     [COLLECT], "N", ""),
    ("settings are data, passed as whole words",
     "# a comment\n" + INJECTION + "OFFLINE_DUMP_DEVICE='/dev/disk/by-partlabel/my dump'\n"
     "OFFLINE_DUMP_CRASH_DIR=/srv/crash $(touch injected)\nOFFLINE_DUMP_KEEP_RAW=yes\n"
     "OFFLINE_DUMP_MODE=collect-only\n",
     {}, "start", False, 0,
     [["rawdump", "collect", "--crash-dir", "/srv/crash $(touch injected)", "--makedumpfile-options",
       "$(touch injected) -d `touch injected` ; touch injected", "--keep-raw", "/dev/disk/by-partlabel/my dump"]],
     "N", ""),
]


def make_fakes(folder):
    for name in ("rawdump", "efibootmgr", "modprobe"):
        path = os.path.join(folder, name)
        with open(path, "w") as fake:
            fake.write(FAKE)
        os.chmod(path, stat.S_IRWXU)


def make_sysfs(root, kexec_loaded):
    for cpu, note in ((0, "c63a400"), (1, "c73a400")):
        os.makedirs(os.path.join(root, "sys/devices/system/cpu", f"cpu{cpu}"))
        with open(os.path.join(root, "sys/devices/system/cpu", f"cpu{cpu}", "crash_notes"), "w") as out:
            out.write(note + "\n")
    os.makedirs(os.path.join(root, "sys/kernel"))
    with open(os.path.join(root, "sys/kernel/kexec_crash_loaded"), "w") as out:
        out.write("1\n" if kexec_loaded else "0\n")
    os.makedirs(os.path.join(root, "sys/module/kernel/parameters"))
    with open(os.path.join(root, "sys/module/kernel/parameters/crash_kexec_post_notifiers"), "w") as out:
        out.write("N\n")
    os.makedirs(os.path.join(root, "proc/sys/kernel"))
    with open(os.path.join(root, "proc/sys/kernel/panic"), "w") as out:
        out.write("10\n")


def run_script(script, defaults_text, environment, argument, kexec_loaded=False):
    """(exit code, stderr, calls as lists of words, crash_kexec_post_notifiers, folder listing)."""
    with tempfile.TemporaryDirectory() as work:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        make_fakes(bin_dir)
        make_sysfs(work, kexec_loaded)
        defaults = os.path.join(work, "offline-dump")
        with open(defaults, "w") as out:
            out.write(defaults_text)
        log = os.path.join(work, "calls")
        env = {
            "PATH": f"{bin_dir}:/usr/bin:/bin",
            "FAKE_LOG": log,
            "FAKE_SYSFS": os.path.join(work, "sys"),
            "FAKE_EFIBOOTMGR_LISTING": LISTING,
            "FAKE_RAWDUMP_CHECK_OUTPUT": CHECK_FITS,
            "OFFLINE_DUMP_DEFAULTS": defaults,
            "OFFLINE_DUMP_SYSFS": os.path.join(work, "sys"),
            "OFFLINE_DUMP_PROC": os.path.join(work, "proc"),
            **environment,
        }
        result = subprocess.run(["bash", os.path.abspath(script), argument], capture_output=True, text=True, env=env, cwd=work)
        calls = []
        if os.path.exists(log):
            with open(log) as text:
                calls = [record.split("\x1f") for record in text.read().split("\x1e") if record]
        with open(os.path.join(work, "sys/module/kernel/parameters/crash_kexec_post_notifiers")) as flag:
            post_notifiers = flag.read().strip()
        return result.returncode, result.stderr, calls, post_notifiers, sorted(os.listdir(work))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    failures = []
    for name, defaults, environment, argument, kexec_loaded, code, calls, post_notifiers, message in CASES:
        got_code, stderr, got_calls, got_post_notifiers, files = run_script(
            args.script, defaults, environment, argument, kexec_loaded)
        problems = []
        if got_code != code:
            problems.append(f"exit {got_code}, expected {code}")
        if got_calls != calls:
            problems.append(f"ran {got_calls}, expected {calls}")
        if got_post_notifiers != post_notifiers:
            problems.append(f"crash_kexec_post_notifiers {got_post_notifiers}, expected {post_notifiers}")
        if message not in stderr:
            problems.append(f"said nothing of {message!r}")
        if "injected" in files:
            problems.append("a shell ran a setting's text")
        if problems:
            failures.append(f"{name}: {'; '.join(problems)}\n  stderr: {stderr.strip()}")
    for failure in failures:
        print(f"FAILED {failure}")
    print(f"{len(CASES) - len(failures)} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
