#!/usr/bin/env python3
"""offline-dump-install-driver against a fake efibootmgr and sbsign, a fake
/sys and mount table and an ESP that is a folder: what it copies, signs and
creates, that a second run keeps the one entry, and that each failure names
its step and the fix.

python3 install_driver_test.py --script FILE"""

import argparse
import os
import subprocess
import sys
import tempfile

# efibootmgr lists the entries kept in $FAKE_STATE/entries and creates one
# there; sbsign writes its input with a marker. Both log their words.
EFIBOOTMGR = r"""#!/bin/bash
printf '%s\n' "efibootmgr $*" >>"$FAKE_LOG"
entries=$FAKE_STATE/entries
case " $* " in
*" --create "*)
  printf '%s\t%s\n' 'Driver0003* offline_dump' \
    'HD(1,GPT,6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f)/File(\EFI\offline_dump\offline_dump.efi)' >>"$entries"
  echo 0003 >"$FAKE_STATE/order" ;;
*" --bootorder "*) set -- $*; while [ "$1" != --bootorder ]; do shift; done; echo "$2" >"$FAKE_STATE/order" ;;
esac
echo "DriverOrder: $(cat "$FAKE_STATE/order" 2>/dev/null)"
cat "$entries" 2>/dev/null || true
"""
SBSIGN = r"""#!/bin/bash
printf '%s\n' "sbsign $*" >>"$FAKE_LOG"
while [ $# -gt 1 ]; do [ "$1" = --output ] && out=$2; shift; done
{ cat "$1"; echo signed; } >"$out"
"""
DRIVER = b"MZ the driver\n"
SECURE_BOOT = "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"


def fail(message):
    sys.exit(f"FAILED: {message}")


class Machine:
    def __init__(self, root):
        self.root = root
        self.esp = os.path.join(root, "boot/efi")
        self.bin = os.path.join(root, "bin")
        self.state = os.path.join(root, "fake")
        self.sysfs = os.path.join(root, "sys")
        for folder in (self.esp, self.bin, self.state, os.path.join(self.sysfs, "firmware/efi/efivars"),
                       os.path.join(self.sysfs, "class/block/nvme0n1/nvme0n1p1"), os.path.join(root, "var")):
            os.makedirs(folder, exist_ok=True)
        # /sys/class/block/<partition> links into its disk's folder, as the kernel's does.
        os.symlink(os.path.join(self.sysfs, "class/block/nvme0n1/nvme0n1p1"),
                   os.path.join(self.sysfs, "class/block/nvme0n1p1"))
        with open(os.path.join(self.sysfs, "class/block/nvme0n1/nvme0n1p1/partition"), "w") as number:
            number.write("1\n")
        for name, body in (("efibootmgr", EFIBOOTMGR), ("sbsign", SBSIGN)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as out:
                out.write(body)
            os.chmod(path, 0o755)
        self.driver = os.path.join(root, "offline_dump.efi")
        with open(self.driver, "wb") as out:
            out.write(DRIVER)
        self.defaults = os.path.join(root, "offline-dump")
        self.mounts = os.path.join(root, "mounts")
        self.mount(f"/dev/nvme0n1p1 {self.esp} vfat rw 0 0\n")
        # The ESP is not at /boot/efi here: the settings say where.
        self.settings("")

    def settings(self, text):
        with open(self.defaults, "w") as out:
            out.write(f"OFFLINE_DUMP_ESP={self.esp}\n{text}")

    def mount(self, table):
        with open(self.mounts, "w") as out:
            out.write(table)

    def secure_boot(self, on):
        with open(os.path.join(self.sysfs, "firmware/efi/efivars", SECURE_BOOT), "wb") as out:
            out.write(b"\x06\x00\x00\x00" + (b"\x01" if on else b"\x00"))

    def run(self, script):
        log = os.path.join(self.state, "log")
        if os.path.exists(log):
            os.remove(log)
        env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", FAKE_LOG=log, FAKE_STATE=self.state,
                   OFFLINE_DUMP_DEFAULTS=self.defaults, OFFLINE_DUMP_DRIVER=self.driver,
                   OFFLINE_DUMP_SYSFS=self.sysfs, OFFLINE_DUMP_STATE=os.path.join(self.root, "var/lib"),
                   OFFLINE_DUMP_MOUNTS=self.mounts)
        result = subprocess.run(["bash", script], capture_output=True, text=True, env=env)
        calls = open(log).read().splitlines() if os.path.exists(log) else []
        return result.returncode, result.stderr, calls

    def installed(self):
        path = os.path.join(self.esp, "EFI/offline_dump/offline_dump.efi")
        return open(path, "rb").read() if os.path.exists(path) else None


def test_installs_then_keeps_the_entry(script):
    with tempfile.TemporaryDirectory() as root:
        machine = Machine(root)
        code, err, calls = machine.run(script)
        if code != 0 or machine.installed() != DRIVER:
            fail(f"a fresh install did not copy the driver ({code}):\n{err}")
        creates = [call for call in calls if "--create" in call]
        if creates != ["efibootmgr --driver --create --disk /dev/nvme0n1 --part 1 --loader "
                       "\\EFI\\offline_dump\\offline_dump.efi --label offline_dump"]:
            fail(f"expected one --create for partition 1 of /dev/nvme0n1, saw {calls}")
        if "created Driver0003" not in err or "(unsigned)" not in err or "reboot" not in err:
            fail(f"the install did not say what it made:\n{err}")
        # Run again, as the package's upgrade does: the same entry, kept in DriverOrder.
        with open(os.path.join(machine.state, "order"), "w") as order:
            order.write("0001\n")
        code, err, calls = machine.run(script)
        if code != 0 or any("--create" in call for call in calls):
            fail(f"the second run made another entry ({code}): {calls}\n{err}")
        if "efibootmgr --driver --bootorder 0001,0003" not in calls or "Driver0003 already loads" not in err:
            fail(f"the second run did not put Driver0003 back into DriverOrder: {calls}\n{err}")
        if not os.path.exists(os.path.join(root, "var/lib/driver-installed")):
            fail("the install left no mark for the package's upgrade to find")


def test_signs_with_the_configured_key(script):
    with tempfile.TemporaryDirectory() as root:
        machine = Machine(root)
        key, cert = os.path.join(root, "db.key"), os.path.join(root, "db.crt")
        for path in (key, cert):
            with open(path, "w") as out:
                out.write("-----BEGIN TEST-----\nnot a real key\n")
        machine.settings(f'OFFLINE_DUMP_SIGNING_KEY="{key}"\nOFFLINE_DUMP_SIGNING_CERT={cert}\n')
        machine.secure_boot(True)
        code, err, calls = machine.run(script)
        signs = [call for call in calls if call.startswith("sbsign")]
        if code != 0 or machine.installed() != DRIVER + b"signed\n" or len(signs) != 1 or \
                f"--key {key} --cert {cert}" not in signs[0]:
            fail(f"the driver was not signed with the key and certificate configured ({code}): {calls}\n{err}")
        if "not a real key" in err or "warning" in err or f"signed with {cert}" not in err:
            fail(f"the signed install said the wrong thing:\n{err}")


def test_refusals_name_the_step_and_the_fix(script):
    cases = [
        ("no ESP mounted", lambda m: m.mount("/dev/sda2 / ext4 rw 0 0\n"),
         "step 1, find the ESP: no FAT file system is mounted at /"),
        ("efivarfs read-only", lambda m: m.mount(f"/dev/nvme0n1p1 {m.esp} vfat rw 0 0\nefivarfs "
                                                 f"{m.sysfs}/firmware/efi/efivars efivarfs ro,nosuid 0 0\n"),
         "step 3, the Driver#### entry: efivarfs is mounted read-only: mount -o remount,rw "),
        ("half a key", lambda m: m.settings("OFFLINE_DUMP_SIGNING_KEY=/nonexistent/db.key\n"),
         "step 2, sign the driver: OFFLINE_DUMP_SIGNING_KEY (/nonexistent/db.key) and OFFLINE_DUMP_SIGNING_CERT () "
         "must both name readable files"),
        ("no driver", lambda m: os.remove(m.driver), "step 2, copy the driver: "),
    ]
    for name, change, message in cases:
        with tempfile.TemporaryDirectory() as root:
            machine = Machine(root)
            change(machine)
            code, err, calls = machine.run(script)
            if code != 1 or message not in err or len(err.strip().splitlines()) != 1:
                fail(f"{name}: expected exit 1 and one line with '{message}', saw {code}:\n{err}")
            if any("--create" in call for call in calls):
                fail(f"{name}: an entry was created all the same: {calls}")


def test_warns_of_an_unsigned_driver_under_secure_boot(script):
    with tempfile.TemporaryDirectory() as root:
        machine = Machine(root)
        machine.secure_boot(True)
        code, err, _ = machine.run(script)
        if code != 0 or "warning: Secure Boot is on and no signing key is configured: the firmware will " \
                        "refuse the unsigned driver" not in err:
            fail(f"no warning of an unsigned driver under Secure Boot ({code}):\n{err}")
        machine.secure_boot(False)
        code, err, _ = machine.run(script)
        if code != 0 or "warning" in err:
            fail(f"a warning with Secure Boot off ({code}):\n{err}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    script = parser.parse_args().script
    tests = [test_installs_then_keeps_the_entry, test_signs_with_the_configured_key,
             test_refusals_name_the_step_and_the_fix, test_warns_of_an_unsigned_driver_under_secure_boot]
    for test in tests:
        test(script)
        print(f"passed: {test.__name__}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
