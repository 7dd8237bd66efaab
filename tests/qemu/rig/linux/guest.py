"""What the Linux guest scenarios share: the machine without the harness,
the release package's files, the guest's own files (tests/qemu/linux/) and
the modules.dep of the panic hook where DKMS installs it."""

import glob
import os
import shutil

from rig.errors import expect, run
from rig.machine import Machine

# The inits and modules that the guests run, beside the rig.
GUEST_FILES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "linux")


# The guest kernel's console, and no check of the IO-APIC timer: on a loaded
# host, TCG's timer ticks too late for that check, which then panics the
# kernel at boot ("IO-APIC + timer doesn't work!").
GUEST_CONSOLE = "console=ttyS0 no_timer_check"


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


def host_program(name):
    """The host's program of that name, for an initramfs."""
    return shutil.which(name) or f"/usr/bin/{name}"


def modules_dep(work):
    """What depmod writes for the one module DKMS installed, which busybox's modprobe reads."""
    path = os.path.join(work, "modules.dep")
    with open(path, "w") as dep:
        dep.write("updates/dkms/offline_dump_panic.ko:\n")
    return path
