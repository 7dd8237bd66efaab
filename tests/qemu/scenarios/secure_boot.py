"""The driver under Secure Boot, in OVMF's Secure Boot build with its test
keys enrolled (Debian's ovmf: OVMF_CODE_4M.secboot.fd, OVMF_VARS_4M.snakeoil.fd
and the snakeoil key and certificate that signed them into db). Linux boots
as one image signed with that key: systemd's stub holding Debian's kernel,
the initramfs and the command line, \\EFI\\BOOT\\BOOTX64.EFI on the ESP. The
kernel locks itself down.

Scenarios (one machine each, through its resets):
  signed    the driver signed with the db key: boot 1 installs it with
            offline-dump-install-driver, the settings naming the key, and
            reboots; boot 2 sees it ran (rawdump
            status) and arms; boot 3 is the firmware's dump; boot 4 sees
            the dump verify and the driver's run, and powers off.
  unsigned  no key configured: boot 1 installs the packaged driver as it
            is, warned that Secure Boot will refuse it; boot 2 sees
            that it did not run, Secure Boot refusing its unsigned image,
            and rawdump arm refuses; it powers off.

The key's password is the one Debian publishes with it; the key is
decrypted into the test's work folder, used by sbsign and removed with it.
The scenarios are linux_secure_boot_signed and linux_secure_boot_unsigned."""

import functools
import json
import os
import shutil

from rig.disk import MIB, make_disk
from rig.efi_log import DUMP_MESSAGE
from rig.errors import expect, run
from rig.linux.console import GuestConsole
from rig.linux.guest import GUEST_FILES, LinuxGuestMachine, host_program, unpack_package
from rig.linux.initramfs import build_initramfs
from rig.linux.kernel import fetch_kernel
from rig.machine import OVMF_DIR
from rig.registry import scenario

KERNEL_CACHE = "linux-guest-kernel"
MODULES = ["virtio_pci", "virtio_blk", "efivarfs", "vfat", "nls_cp437", "nls_ascii"]
SECURE_CODE = os.path.join(OVMF_DIR, "OVMF_CODE_4M.secboot.fd")
SNAKEOIL_VARS = os.path.join(OVMF_DIR, "OVMF_VARS_4M.snakeoil.fd")
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSWORD = "snakeoil"
STUB = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub"
GUEST_KEY = "/etc/offline-dump/db.key"
GUEST_CERT = "/etc/offline-dump/db.pem"
COMMAND_LINE = "console=ttyS0 quiet panic=-1"
DUMP_PARTITION = 640 * MIB


class SecureBootMachine(LinuxGuestMachine):
    """The rig's machine on the Secure Boot firmware: q35 with SMM, the
    flash's secure property on, a copy of the snakeoil variable store."""

    def __init__(self, work, disk):
        super().__init__(work, disk, [], memory="512M", cpus=2, boot_timeout=400)
        shutil.copyfile(SNAKEOIL_VARS, self.vars)

    def qemu(self, harness_command, serial, debug, reboot=False):
        command = super().qemu(harness_command, serial, debug, reboot)
        command[command.index("q35")] = "q35,smm=on"
        code = next(at for at, word in enumerate(command) if word.endswith("OVMF_CODE_4M.fd"))
        command[code] = command[code].replace(os.path.join(OVMF_DIR, "OVMF_CODE_4M.fd"), SECURE_CODE)
        return command + ["-global", "driver=cfi.pflash01,property=secure,value=on"]


def signing_key(work):
    """The snakeoil key without its password, for sbsign, in the work folder."""
    key = os.path.join(work, "db.key")
    run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASSWORD}", "-out", key])
    os.chmod(key, 0o600)
    return key


def sign(key, image, signed):
    run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, image])
    return signed


def unified_image(work, vmlinuz, initrd, key):
    """The stub with the kernel, initramfs and command line, signed."""
    osrel = os.path.join(work, "osrel")
    cmdline = os.path.join(work, "cmdline")
    with open(osrel, "w") as out:
        out.write('ID=offline-dump-test\nNAME="offline_dump Secure Boot guest"\n')
    with open(cmdline, "w") as out:
        out.write(COMMAND_LINE)
    image = os.path.join(work, "linux.efi")
    # Section addresses above the stub's own and apart from each other.
    run(["objcopy",
         "--add-section", f".osrel={osrel}", "--change-section-vma", ".osrel=0x20000",
         "--add-section", f".cmdline={cmdline}", "--change-section-vma", ".cmdline=0x30000",
         "--add-section", f".linux={vmlinuz}", "--change-section-vma", ".linux=0x2000000",
         "--add-section", f".initrd={initrd}", "--change-section-vma", ".initrd=0x4000000",
         STUB, image])
    return sign(key, image, os.path.join(work, "linux.signed.efi"))


def check_common(boot, number):
    exits = boot.exits()
    expect(exits.get("efivarfs") == 0 and exits.get("esp") == 0,
           f"boot {number}: efivarfs or the ESP did not mount: {exits}")
    expect("Kernel is locked down from EFI Secure Boot" in boot, f"boot {number}: the kernel is not locked down")
    expect(exits.get("dev_mem") != 0, f"boot {number}: /dev/mem was readable under lockdown")


def check_signed(boots):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "reset", "reset", "power-off"],
           f"expected the install boot, the arming boot, the dump and a power-off, saw {endings}")
    install, arming, dump, after = (GuestConsole(boot.serial) for boot in boots)
    for number, boot in ((1, install), (2, arming), (4, after)):
        check_common(boot, number)
    expect(install.said("install boot") and install.exit("install") == 0 and
           f"(signed with {GUEST_CERT})" in install.output("install"),
           f"boot 1 did not install the signed driver:\n{install.output('install')}")
    expect(arming.exit("reinstall") == 0 and "already loads" in arming.output("reinstall") and
           arming.output("entries").count("offline_dump") == 1,
           f"boot 2: installing again did not keep the one entry:\n{arming.output('reinstall')}"
           f"{arming.output('entries')}")
    expect("did not run at this boot" in install.output("installed_status"),
           f"boot 1: status did not say the just installed driver has not run:\n"
           f"{install.output('installed_status')}")
    status = arming.output("status")
    expect(arming.said("arming boot") and "ran at this boot: record version 1, CrashContextPresent 0" in status
           and "SecureBoot                      on (SetupMode off)" in status
           and "an Authenticode signature of" in status,
           f"boot 2: status does not say the signed driver ran under Secure Boot:\n{status}")
    expect(arming.exit("arm") == 0 and "waiting: 2 records" in arming.output("armed"),
           f"boot 2: arm did not arm:\n{arming.output('arm')}")
    expect(DUMP_MESSAGE in dump and not dump.said("linux boot"), "boot 3 was not the firmware's dump")
    expect(after.exit("verify") == 0, f"boot 4: the dump does not verify:\n{after.output('verify')}")
    expect("none: nothing waiting" in after.output("status") and
           "ran at this boot" in after.output("status"),
           f"boot 4: status after the dump:\n{after.output('status')}")
    return install.output("install"), status, arming.output("arm")


def check_unsigned(boots):
    endings = [boot.ended_by for boot in boots]
    expect(endings == ["reset", "power-off"], f"expected the install boot and a power-off, saw {endings}")
    install, arming = (GuestConsole(boot.serial) for boot in boots)
    for number, boot in ((1, install), (2, arming)):
        check_common(boot, number)
    expect(DUMP_MESSAGE not in arming, "the firmware dumped with an unsigned driver")
    expect(install.exit("install") == 0 and
           "warning: Secure Boot is on and no signing key is configured" in install.output("install"),
           f"boot 1: installing the unsigned driver under Secure Boot did not warn:\n{install.output('install')}")
    status = arming.output("status")
    expect("Driver                          did not run at this boot: Secure Boot is on and "
           "'/boot/efi/EFI/offline_dump/offline_dump.efi' carries no Authenticode signature" in status,
           f"boot 2: status does not say Secure Boot refused the unsigned driver:\n{status}")
    arm = arming.output("arm")
    expect(arming.exit("arm") == 1 and
           "rawdump: the driver did not run at this boot: Secure Boot is on" in arm and
           "nothing armed" in arm and "armed" not in arming.exits(),
           f"boot 2: arm did not refuse:\n{arm}")
    driver = json.loads(arming.output("status_json"))["Driver"]
    expect(driver["RanThisBoot"] is False and driver["File"]["Signed"] is False and
           driver["NotRunReason"].startswith("Secure Boot is on and"),
           f"boot 2: status --json does not say the driver did not run:\n{arming.output('status_json')}")
    return install.output("install"), status, arm


def secure_boot_test(context, signed):
    work = context.work
    for path in (SECURE_CODE, SNAKEOIL_VARS, SNAKEOIL_KEY, SNAKEOIL_CERT, STUB):
        expect(os.path.exists(path), f"{path} is missing (scripts/setup installs ovmf and systemd-boot-efi)")
    tree = unpack_package(context.option("package_dir"), work)
    vmlinuz, modules = fetch_kernel(context.cache(KERNEL_CACHE), MODULES)
    initrd = os.path.join(work, "initramfs.cpio")
    key = signing_key(work)
    files = {path: os.path.join(tree, path.lstrip("/")) for path in
             ("/usr/lib/offline-dump/offline_dump.efi", "/usr/sbin/offline-dump-install-driver")}
    if signed:
        # The administrator's settings: the db key and certificate, as PEM files.
        settings = os.path.join(work, "offline-dump")
        with open(settings, "w") as out:
            out.write(f"OFFLINE_DUMP_SIGNING_KEY={GUEST_KEY}\nOFFLINE_DUMP_SIGNING_CERT={GUEST_CERT}\n")
        files.update({"/etc/default/offline-dump": settings, GUEST_KEY: key, GUEST_CERT: SNAKEOIL_CERT})
    build_initramfs(initrd, os.path.join(GUEST_FILES, "secure_boot_init.sh"), modules, {
        "/usr/bin/rawdump": os.path.join(tree, "usr/bin/rawdump"),
        "/usr/bin/efibootmgr": host_program("efibootmgr"),
        "/usr/bin/sbsign": host_program("sbsign"),
        "/bin/bash": host_program("bash"),
    }, files)
    disk = make_disk(os.path.join(work, "disk.img"), {
        "/EFI/BOOT/BOOTX64.EFI": unified_image(work, vmlinuz, initrd, key),
    }, DUMP_PARTITION)
    os.remove(key)
    boots = SecureBootMachine(work, disk).run(None, 4 if signed else 2)
    install, status, arm = (check_signed if signed else check_unsigned)(boots)
    seconds = sum(boot.seconds for boot in boots)
    print(f"{'signed' if signed else 'unsigned'}: {len(boots)} boots in {seconds:.1f} s under Secure Boot")
    print(f"offline-dump-install-driver:\n{install.strip()}")
    print(f"rawdump status:\n{status.strip()}")
    print(f"rawdump arm:\n{arm.strip()}")


# The signed driver runs, arms and dumps; the unsigned one is refused, status says so and arm refuses.
scenario(functools.partial(secure_boot_test, signed=True), name="linux_secure_boot_signed", needs=("package",))
scenario(functools.partial(secure_boot_test, signed=False), name="linux_secure_boot_unsigned", needs=("package",))
