"""What the Linux guest tests share: the machine without the harness, the
package's files, the "@@" lines of the guest's init and the run of a test
with its report."""

import glob
import os
import re
import shutil
import tempfile

from qemu_rig import Machine, RigError, run


# The guest kernel's console, and no check of the IO-APIC timer: on a loaded
# host, TCG's timer ticks too late for that check, which then panics the
# kernel at boot ("IO-APIC + timer doesn't work!").
GUEST_CONSOLE = "console=ttyS0 no_timer_check"


def expect(condition, what):
    if not condition:
        raise RigError(what)


class LinuxGuestMachine(Machine):
    """The rig's machine, kept through its resets, with the QEMU arguments
    extra in place of the harness's command."""

    def __init__(self, work, disk, extra, **machine):
        super().__init__(work, disk, **machine)
        self.extra = extra

    def qemu(self, harness_command, serial, debug, reboot=False):
        command = super().qemu(harness_command, serial, debug, reboot)
        # No harness runs here, so no command for it.
        at = command.index("-fw_cfg")
        command = command[:at] + command[at + 2:] + self.extra
        # A Linux guest of two vCPUs, each a host thread, hung now and then on
        # one host core: one thread runs them in turn.
        command[command.index("tcg")] = "tcg,thread=single"
        return command


def unpack_package(package_dir, work):
    """The files of the one Debian package in package_dir, unpacked under work."""
    debs = glob.glob(os.path.join(package_dir or "", "*.deb"))
    expect(len(debs) == 1, f"expected one package in {package_dir}, found {debs}")
    tree = os.path.join(work, "package")
    run(["dpkg-deb", "-x", debs[0], tree])
    return tree


def make_save_disk(path, size):
    """A FAT file system over a whole disk, read on the host with mtools."""
    with open(path, "wb") as image:
        image.truncate(size)
    run(["mformat", "-i", path, "-F", "-T", str(size // 512), "-h", "64", "-s", "32", "-v", "SAVE", "::"])


def step_exits(boot):
    """{step: exit code} of the init's step lines on a boot's console."""
    return {name: int(code) for name, code in re.findall(r"^@@ exit (\S+) (\d+)$", boot, re.MULTILINE)}


def step_output(boot, name):
    """What a step printed between its "@@ step" and "@@ exit" lines."""
    match = re.search(rf"^@@ step {name}: .*?$(.*?)^@@ exit {name} ", boot, re.MULTILINE | re.DOTALL)
    return match.group(1) if match else ""


def run_test(test, keep, prefix, errors=()):
    """test(work, boots) in a work folder (keep, or a temporary one removed
    after), filling boots as the machine runs; a RigError or one of errors
    prints the failure with the end of each boot's console. The exit code."""
    work = keep or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(work, exist_ok=True)
    boots = []
    try:
        test(work, boots)
    except (RigError, *errors) as error:
        print(f"FAILED: {error}")
        for number, boot in enumerate(boots, 1):
            print(f"---- boot {number}, ended by {boot.ended_by}: serial console ----")
            print(boot.serial[-12000:])
        return 1
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0
