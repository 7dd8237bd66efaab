"""Linux started from the EFI system partition as a real machine starts it:
vmlinuz and the initrd on the ESP, and a startup.nsh that OVMF's shell runs
when no boot option before it boots. No -kernel: with it OVMF loads the
kernel and initrd blobs into memory again on every boot, the dump boot
included, which a real machine never does.

The machine has a second disk, the save disk (FAT, known to the guest by its
serial number), and QEMU's pvpanic device with panic=pause, so the host can
copy the guest's RAM at the panic before letting it go on."""

import os

from rig.linux.guest import LinuxGuestMachine

LINUX_FOLDER = "/EFI/linux"
SAVE_SERIAL = "savedisk"


def startup_script(command_line):
    """The shell's script: the ESP is found by its files, since the shell's
    fsN numbering depends on the disks it finds."""
    kernel, initrd = (f"{LINUX_FOLDER}/{name}".replace("/", "\\") for name in ("vmlinuz", "initrd.img"))
    return "\r\n".join([
        "@echo -off",
        "for %a in fs0 fs1 fs2 fs3",
        f"  if exist %a:{kernel} then",
        "    %a:",
        f"    {kernel} initrd={initrd} {command_line}",
        "  endif",
        "endfor",
        "",
    ])


def linux_esp_files(work, vmlinuz, initrd, command_line):
    """The ESP's files for make_disk: {path on the ESP: host file}."""
    script = os.path.join(work, "startup.nsh")
    with open(script, "w", newline="") as out:
        out.write(startup_script(command_line))
    return {
        "/startup.nsh": script,
        f"{LINUX_FOLDER}/vmlinuz": vmlinuz,
        f"{LINUX_FOLDER}/initrd.img": initrd,
    }


class EspLinuxMachine(LinuxGuestMachine):
    """The rig's machine, kept through its resets, booting what its ESP holds."""

    def __init__(self, work, disk, save, memory="512M", cpus=2, boot_timeout=300):
        super().__init__(work, disk, [
            "-drive", f"if=none,id=save,format=raw,cache=unsafe,file={save}",
            "-device", f"virtio-blk-pci,drive=save,serial={SAVE_SERIAL}",
            "-device", "pvpanic", "-action", "panic=pause",
        ], memory=memory, cpus=cpus, boot_timeout=boot_timeout)
